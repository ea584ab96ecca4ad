# The generated configuration of a program built for the update test: config/quillan.json at
# version VERSION and with the public key in PUBKEY_FILE (the Base64 text UPDATER_PUBKEY takes),
# through the program's own template.
#   cmake -DCONFIG=<json> -DTEMPLATE=<app_config_data.cpp.in> -DVERSION=<v> -DPUBKEY_FILE=<file>
#         -DOUTPUT=<cpp> -P e2e_program_config.cmake
file(READ ${CONFIG} QUILLAN_CONFIG_JSON)
string(JSON QUILLAN_CONFIG_JSON SET "${QUILLAN_CONFIG_JSON}" version "\"${VERSION}\"")
file(READ ${PUBKEY_FILE} UPDATER_PUBKEY)
string(STRIP "${UPDATER_PUBKEY}" UPDATER_PUBKEY)
string(CONFIGURE "${QUILLAN_CONFIG_JSON}" QUILLAN_CONFIG_JSON @ONLY)
set(QUILLAN_BUILD_VERSION ${VERSION})
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
