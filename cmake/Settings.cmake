# Product settings baked into the build. Override with -D on the cmake line. A world build
# (cmake/World.cmake) sets its own first.
include(${CMAKE_CURRENT_LIST_DIR}/World.cmake)
set(TESSARAN_APP_IDENTIFIER "com.drovane.tessaran.desktop" CACHE STRING "Application identifier")
set(TESSARAN_APP_VERSION "1.5.0" CACHE STRING "Application version")
# The product's web host: product tabs on https pages of exactly this host get the
# product-tab capabilities (and is_product_url is true for them).
set(TESSARAN_PRODUCT_WEB_HOST "www.tessaran.com" CACHE STRING "Host name of the product's web origin")
# The product's web domain: the logout probe of product tabs counts sign-outs on this
# domain and every host below it.
set(TESSARAN_PRODUCT_WEB_DOMAIN "tessaran.com" CACHE STRING "Domain of the product's web hosts")
# The product API base: the product's web origin and "/app/api". TESSARAN_API_BASE
# in the environment overrides it at run time (local runs against a stand-in).
set(TESSARAN_API_BASE_DEFAULT "https://${TESSARAN_PRODUCT_WEB_HOST}/app/api" CACHE STRING "Default product API base URL")
# Where crash reports go: https://<32 lower-case hex public key>@<host>/<project>.
# Release builds set the project's own public key; the default reaches no project.
set(TESSARAN_CRASH_DSN "https://00000000000000000000000000000000@sentry.tessaran.com/43" CACHE STRING "Crash-report DSN")
# Hosts the shell's own pages may connect to (their content security policy), and the
# updater. The content-delivery host also serves the update manifest.
set(TESSARAN_CDN_HOST "cdn.tessaran.com" CACHE STRING "Host of the product's content-delivery network")
set(TESSARAN_VIDEO_CDN_DOMAIN "video.tessaran.com" CACHE STRING "Domain of the video content-delivery network (every host below it)")
set(TESSARAN_UPDATE_ENDPOINT "https://${TESSARAN_CDN_HOST}/ait/tessaran-desktop/latest.json" CACHE STRING "Update manifest endpoint")
# Base64 of a minisign public-key file. The default's secret half was discarded, so it
# verifies nothing: release builds set the project's own key.
set(TESSARAN_UPDATER_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IENEODM5NjNBRThBMjhCRjkKUldUNWk2TG9PcGFEemVjTHRqTGd6RG9NM0h2dndyeWZ0ajBEM0d1WEhweGJ4SjlBeVBpcDBaYnAK" CACHE STRING "Update-signature public key (Base64 minisign public key)")
# The shell pages' analytics: the project key (empty, the default: the pages send no
# analytics) and the ingestion endpoint, which must lie on a host that the pages'
# content security policy lets them connect to (the build checks this).
set(TESSARAN_ANALYTICS_PROJECT_KEY "" CACHE STRING "Analytics project key of the shell pages (empty: no analytics sent)")
set(TESSARAN_ANALYTICS_HOST "https://${TESSARAN_PRODUCT_WEB_HOST}/ingest" CACHE STRING "Analytics ingestion endpoint of the shell pages")
# The settings the front-end build bakes into the pages, as its environment.
set(TESSARAN_FRONTEND_BUILD_ENV
  "TESSARAN_CRASH_DSN=${TESSARAN_CRASH_DSN}"
  "TESSARAN_ANALYTICS_PROJECT_KEY=${TESSARAN_ANALYTICS_PROJECT_KEY}"
  "TESSARAN_ANALYTICS_HOST=${TESSARAN_ANALYTICS_HOST}"
  "TESSARAN_PRODUCT_WEB_HOST=${TESSARAN_PRODUCT_WEB_HOST}"
  "TESSARAN_UPDATE_ENDPOINT=${TESSARAN_UPDATE_ENDPOINT}")

# The video tool component (ffmpeg and ffprobe, zstd-compressed) on the content-delivery
# host: its folder, and for this platform's files the compressed size and the SHA-256
# of the compressed file and of the executable. An all-zero digest marks a file that
# is not published yet: the program then offers no download and runs the system's
# tools (below) when they are there.
set(TESSARAN_VIDEO_TOOLS_BASE_URL "https://${TESSARAN_CDN_HOST}/ait/tessaran-desktop/tools/ffmpeg" CACHE STRING "Base URL of the video tool component")
set(_tessaran_zero_digest "0000000000000000000000000000000000000000000000000000000000000000")
foreach(_tool FFMPEG FFPROBE)
  set(TESSARAN_${_tool}_LINUX_X64_SIZE "0" CACHE STRING "Compressed size of the linux-x64 ${_tool} file")
  set(TESSARAN_${_tool}_LINUX_X64_ARCHIVE_SHA256 "${_tessaran_zero_digest}" CACHE STRING "SHA-256 of the compressed linux-x64 ${_tool} file")
  set(TESSARAN_${_tool}_LINUX_X64_EXECUTABLE_SHA256 "${_tessaran_zero_digest}" CACHE STRING "SHA-256 of the linux-x64 ${_tool} executable")
  foreach(_kind ARCHIVE EXECUTABLE)
    set(_digest "${TESSARAN_${_tool}_LINUX_X64_${_kind}_SHA256}")
    string(LENGTH "${_digest}" _length)
    if(NOT _length EQUAL 64 OR NOT _digest MATCHES "^[0-9a-f]+$")
      message(FATAL_ERROR "TESSARAN_${_tool}_LINUX_X64_${_kind}_SHA256 must be 64 lower-case hexadecimal digits")
    endif()
  endforeach()
  if(NOT TESSARAN_${_tool}_LINUX_X64_SIZE MATCHES "^[0-9]+$")
    message(FATAL_ERROR "TESSARAN_${_tool}_LINUX_X64_SIZE must be a whole number of bytes")
  endif()
endforeach()
# A build that publishes no component (the defaults above) uses the distribution's tools
# instead, probed and run like an installed component: their absolute paths.
set(TESSARAN_SYSTEM_FFMPEG "/usr/bin/ffmpeg" CACHE STRING "The system's ffmpeg, used when no component is published")
set(TESSARAN_SYSTEM_FFPROBE "/usr/bin/ffprobe" CACHE STRING "The system's ffprobe, used when no component is published")
foreach(_tool TESSARAN_SYSTEM_FFMPEG TESSARAN_SYSTEM_FFPROBE)
  if(NOT IS_ABSOLUTE "${${_tool}}")
    message(FATAL_ERROR "${_tool} must be an absolute path")
  endif()
endforeach()
if(NOT TESSARAN_VIDEO_TOOLS_BASE_URL MATCHES "^https://[^/?#]+/[^?#]*[^/?#]$")
  message(FATAL_ERROR "TESSARAN_VIDEO_TOOLS_BASE_URL must be an https URL with a path and no trailing slash")
endif()

# The page bridge's host policy: which other parties' pages a product tab may show and
# which URLs are downloads, account pages or support mail. Lists are separated by ";".
# Embed player of the public video-sharing site, with and without "www", and its
# no-cookie domain likewise.
set(TESSARAN_VIDEO_EMBED_HOSTS "www.youtube.com;youtube.com;www.youtube-nocookie.com;youtube-nocookie.com" CACHE STRING "Video embed player hosts admitted in product tabs")
# The cloud office suite's file picker: documents host and drive host.
set(TESSARAN_DOCUMENT_PICKER_HOSTS "docs.google.com;drive.google.com" CACHE STRING "Document picker hosts admitted in product tabs")
# The CAPTCHA widget's hosts: two on its owner's domain, two on its own, one named after it.
set(TESSARAN_CAPTCHA_HOSTS "www.google.com;google.com;www.recaptcha.net;recaptcha.net;recaptcha.google.com" CACHE STRING "CAPTCHA widget hosts admitted in product tabs")
set(TESSARAN_CHALLENGE_HOST "challenges.cloudflare.com" CACHE STRING "Bot-challenge host admitted in product tabs")
# The domain (and every host below it) that serves the product's embedded content.
set(TESSARAN_PRODUCT_CONTENT_DOMAIN "tessaranusercontent.com" CACHE STRING "Domain of the product's embedded content")
set(TESSARAN_MEDIA_CDN_HOST "media.drovane.com" CACHE STRING "The maker's media CDN host (downloads when marked)")
set(TESSARAN_CLOUD_STORAGE_HOST "storage.googleapis.com" CACHE STRING "Cloud storage host of development backends")
# Three icon-CDN hosts (PNG, MP4, GIF), the maker's video CDN, the sibling icon site's CDN.
set(TESSARAN_DOWNLOAD_CDN_HOSTS "png.tessaran.com;mp4.tessaran.com;gif.tessaran.com;video.drovane.com;cdn.drovane-icons.com" CACHE STRING "Download CDN hosts")
# Hosts "<prefix><digits>.<product web domain>" are download hosts too.
set(TESSARAN_NUMBERED_DOWNLOAD_PREFIX "dl" CACHE STRING "First label prefix of the numbered download hosts")
set(TESSARAN_ACCOUNT_HOSTS "myaccount.google.com;accounts.google.com;support.google.com" CACHE STRING "Identity provider account hosts (opened in the browser)")
set(TESSARAN_SUPPORT_MAIL_DOMAINS "${TESSARAN_PRODUCT_WEB_DOMAIN};drovane.com" CACHE STRING "Support mail domains (opened in the mail client)")
