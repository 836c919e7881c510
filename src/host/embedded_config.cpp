/*
 * Holds the configuration JSON as one constant, with the update key set into it at compile time;
 * without the key macro the build stops at the #error.
 */
#include "host/embedded_config.h"

#include "build_settings/updater_pubkey.h"

#ifndef ORLENTA_UPDATER_PUBKEY
#error "ORLENTA_UPDATER_PUBKEY must be set by the build"
#endif

namespace orlenta {

// The compiler joins three adjacent literals here: raw text, the key macro, raw text. The macro
// must therefore expand to a string literal. Its value lands between JSON quotes unescaped, so a
// quote or a line break in it would make the document invalid JSON.
const std::string_view EMBEDDED_CONFIG_TEXT = R"CONFIG({
  "$schema": "https://schema.orlenta.pl/integrator/config.json",
  "productName": "Integrator Orlenta",
  "identifier": "com.orlenta.tessavo-extractor",
  "build": {
    "frontendDist": "../src"
  },
  "app": {
    "withGlobalPageInterface": true,
    "windows": [
      {
        "label": "main",
        "url": "index.html",
        "title": "Integrator Orlenta",
        "width": 420,
        "height": 380,
        "resizable": false,
        "visible": false
      }
    ],
    "security": {
      "csp": null
    }
  },
  "bundle": {
    "active": true,
    "targets": ["nsis", "app", "dmg", "appimage"],
    "windows": {
      "nsis": {
        "installMode": "currentUser"
      }
    },
    "createUpdaterArtifacts": true,
    "icon": ["icons/icon.png", "icons/icon.ico"],
    "resources": [
      "fbclient/fbclient.dll",
      "fbclient/msvcr80.dll",
      "fbclient/msvcp80.dll",
      "fbclient/Microsoft.VC80.CRT.manifest"
    ]
  },
  "plugins": {
    "updater": {
      "pubkey": ")CONFIG" ORLENTA_UPDATER_PUBKEY R"CONFIG(",
      "requireSignedVersion": true,
      "windows": {
        "installMode": "quiet"
      }
    }
  }
}
)CONFIG";

}  // namespace orlenta
