# Writes build/generated/app_config.hpp. Identity and versions are the
# product's; the web origin, the update feed and its signing key are
# installation settings, set with -D on the first configure.

set(CORVANE_PRODUCT_NAME "Corvane")
set(CORVANE_APP_VERSION "0.9.0")
set(CORVANE_IDENTIFIER "app.corvane.agent")
set(CORVANE_PACKAGE_NAME "corvane-agent")

set(CORVANE_WEB_ORIGIN "https://corvane.vercel.app" CACHE STRING
  "The service's web origin (https://host[:port]), allowed in the pages' connect-src")
set(CORVANE_UPDATE_ENDPOINT "https://corvane.vercel.app/desktop/latest.json" CACHE STRING
  "HTTPS URL of the release manifest, ending in /latest.json")
set(CORVANE_UPDATE_PUBLIC_KEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEU3MjFGODZBN0VEMURFQzgKUldUSTN0RithdmdoNS91L3R0Q0piUXoySzZZRlpHWndKeUl6V0R1Ry9NMlFpNXZiTjFDTGNJSTMK"
  CACHE STRING "Base64 of the minisign public-key file that signs releases")

if(NOT CORVANE_WEB_ORIGIN MATCHES "^https://([A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)*(:[0-9]+)?)$")
  message(FATAL_ERROR "CORVANE_WEB_ORIGIN must be https://host[:port] with no path, not '${CORVANE_WEB_ORIGIN}'")
endif()
set(corvane_web_host "${CMAKE_MATCH_1}")
if(NOT CORVANE_UPDATE_ENDPOINT MATCHES "^https://[A-Za-z0-9.:-]+(/[A-Za-z0-9._~%!$&'()*+,;=:@-]*)*/latest\\.json$")
  message(FATAL_ERROR "CORVANE_UPDATE_ENDPOINT must be an https URL ending in /latest.json, not '${CORVANE_UPDATE_ENDPOINT}'")
endif()
string(LENGTH "${CORVANE_UPDATE_PUBLIC_KEY}" corvane_key_length)
if(NOT corvane_key_length EQUAL 152 OR NOT CORVANE_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "CORVANE_UPDATE_PUBLIC_KEY must be the 152-character base64 text of a minisign public-key file")
endif()

# One policy for every page; images only from our own assets and data: URLs.
set(CORVANE_CSP "default-src 'self'; script-src 'self'; connect-src 'self' http://localhost:3000 https://${corvane_web_host} https://*.${corvane_web_host} https://*.supabase.co wss://*.supabase.co; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'")

set(CORVANE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/src/app_config.hpp.in ${CORVANE_GENERATED_DIR}/app_config.hpp @ONLY)

add_library(corvane_config INTERFACE)
target_include_directories(corvane_config INTERFACE ${CORVANE_GENERATED_DIR})
