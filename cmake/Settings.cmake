# Product settings baked into the build. Override with -D on the cmake line.
set(TESSARAN_APP_IDENTIFIER "com.drovane.tessaran.desktop" CACHE STRING "Application identifier")
set(TESSARAN_APP_VERSION "1.5.0" CACHE STRING "Application version")
# The product's web host: product tabs on https pages of exactly this host get the
# product-tab capabilities (and is_product_url is true for them).
set(TESSARAN_PRODUCT_WEB_HOST "www.tessaran.com" CACHE STRING "Host name of the product's web origin")
# The product API base: the product's web origin and "/app/api". TESSARAN_API_BASE
# in the environment overrides it at run time (local runs against a stand-in).
set(TESSARAN_API_BASE_DEFAULT "https://${TESSARAN_PRODUCT_WEB_HOST}/app/api" CACHE STRING "Default product API base URL")
# Where crash reports go: https://<32 lower-case hex public key>@<host>/<project>.
# Release builds set the project's own public key; the default reaches no project.
set(TESSARAN_CRASH_DSN "https://00000000000000000000000000000000@sentry.tessaran.com/43" CACHE STRING "Crash-report DSN")
