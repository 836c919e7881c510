#pragma once
// The networks a fiscal printer may be reached in: the settings accept a printer's address only
// there, a connection goes to no other, and the scan looks nowhere else.

namespace orlenta {

// 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16, by the first two numbers of an address.
bool is_private_ipv4(int first, int second);

}  // namespace orlenta
