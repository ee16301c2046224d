# Product settings baked into the build. Override with -D on the cmake line.
set(TESSARAN_APP_IDENTIFIER "com.drovane.tessaran.desktop" CACHE STRING "Application identifier")
set(TESSARAN_APP_VERSION "1.5.0" CACHE STRING "Application version")
