#pragma once
// Which printers' footers may still hold a buyer's NIP, kept in fiscal_footer.json in the
// configuration folder: the printer keeps its footer through restarts of the program, so the
// program must remember through them too. A printer is named by its port or its host, under which
// it took the NIP; a name says nothing of which printer stands behind it, so while any name is on
// record the footer of whichever printer a receipt goes to is replaced first, and a name leaves the
// record once the footer without the NIP was taken on the link that took the one with it, or by a
// printer whose counter reads what the one left with the NIP read after that receipt
// ("left_with": the same printer, nothing printed on it since).
#include <memory>
#include <string>

#include "fiscal/drivers/posnet.h"
#include "fiscal/worker/fiscal_config.h"
#include "host/app_handle.h"

namespace orlenta {

inline constexpr const char* FISCAL_FOOTER_FILE = "fiscal_footer.json";

// How the file names the printer the settings reach: "serial:" and the port opened, or "tcp:",
// the host and the TCP port.
std::string printer_footer_key(const FiscalConfig& config, const std::string& opened_port);

// The record as a receipt on that printer sees it.
std::shared_ptr<NipFooterRecord> nip_footer_file_record(AppHandle& app, std::string printer_key);

}  // namespace orlenta
