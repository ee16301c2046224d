// Settings the build bakes into the page (vite.config.ts fills them from the CMake
// build's environment). Empty values switch the matching service off.

declare const __TESSARAN_CRASH_DSN__: string;
declare const __TESSARAN_ANALYTICS_PROJECT_KEY__: string;
declare const __TESSARAN_ANALYTICS_HOST__: string;

export interface BuildSettings {
  // https://<public key>@<host>/<project>: where the pages' crash reports go.
  crashDsn: string;
  // The analytics project key and the ingestion endpoint the events go to.
  analyticsProjectKey: string;
  analyticsHost: string;
}

export const buildSettings: BuildSettings = {
  crashDsn: __TESSARAN_CRASH_DSN__,
  analyticsProjectKey: __TESSARAN_ANALYTICS_PROJECT_KEY__,
  analyticsHost: __TESSARAN_ANALYTICS_HOST__,
};
