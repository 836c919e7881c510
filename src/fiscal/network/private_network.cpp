/*
 * Needs only two octets: 172.31 passes, 172.32 does not.
 */
#include "fiscal/network/private_network.h"

namespace orlenta {

bool is_private_ipv4(int first, int second) {
    return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

}  // namespace orlenta
