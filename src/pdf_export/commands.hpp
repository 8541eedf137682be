// The export_pdf_native body: a task that waits for the browser on the blocking
// pool. The save path must be a save-dialog answer of this run or lie inside an
// authorized Vault root.
#pragma once

#include "dispatch/dispatch.hpp"

namespace sv::pdf_export {

void register_pdf_export_commands(dispatch::Bodies& b);

}  // namespace sv::pdf_export
