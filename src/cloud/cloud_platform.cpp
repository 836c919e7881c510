/*
 * Builds the default platform and hands every caller the same mutable instance.
 */
#include "cloud/cloud_platform.h"

#include "util/random.h"

namespace orlenta {

CloudPlatform default_cloud_platform() {
    // Clock and time limit keep their member initializers.
    CloudPlatform p;
    p.store = system_credential_store();
    p.random_bytes = &orlenta::random_bytes;
    return p;
}

CloudPlatform& cloud_platform() {
    // Built once, even if first calls race.
    static CloudPlatform platform = default_cloud_platform();
    return platform;
}

}  // namespace orlenta
