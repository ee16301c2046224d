// The Sync window is the Preferences window opened on its Sync pane.
export { default } from "../preferences";
