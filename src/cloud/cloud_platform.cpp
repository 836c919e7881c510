#include "cloud/cloud_platform.h"

#include <cerrno>
#include <sys/random.h>

#include "util/file_io.h"

namespace orlenta {

static Status system_random(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

CloudPlatform default_cloud_platform() {
    CloudPlatform p;
    p.store = system_credential_store();
    p.random_bytes = system_random;
    return p;
}

CloudPlatform& cloud_platform() {
    static CloudPlatform platform = default_cloud_platform();
    return platform;
}

}  // namespace orlenta
