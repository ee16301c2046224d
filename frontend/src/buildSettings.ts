// Settings the build bakes into the page (vite.config.ts fills them from the CMake
// build's environment). Empty values switch the matching service off.

declare const __TESSARAN_CRASH_DSN__: string;
declare const __TESSARAN_ANALYTICS_PROJECT_KEY__: string;
declare const __TESSARAN_ANALYTICS_HOST__: string;
declare const __TESSARAN_PRODUCT_WEB_HOST__: string;
declare const __TESSARAN_UPDATE_ENDPOINT__: string;

export interface BuildSettings {
  // https://<public key>@<host>/<project>: where the pages' crash reports go.
  crashDsn: string;
  // The analytics project key and the ingestion endpoint the events go to.
  analyticsProjectKey: string;
  analyticsHost: string;
  // Host of the product's web origin: tabs show only pages of https://<host>.
  productWebHost: string;
  // The update manifest ("latest.json") that "What’s new" reads; empty: none.
  updateEndpoint: string;
}

export const buildSettings: BuildSettings = {
  crashDsn: __TESSARAN_CRASH_DSN__,
  analyticsProjectKey: __TESSARAN_ANALYTICS_PROJECT_KEY__,
  analyticsHost: __TESSARAN_ANALYTICS_HOST__,
  productWebHost: __TESSARAN_PRODUCT_WEB_HOST__ || "www.tessaran.com",
  updateEndpoint: __TESSARAN_UPDATE_ENDPOINT__,
};
