// The scan binding's texts: the names it gives Node.js, the options it reads, the
// reasons of its error values and its fatal diagnostics. The texts it shares with
// getFolderSize's binding (the channel's, the conversions') are in binding_text.h.
#ifndef DIRTALLY_SCAN_BINDING_SCAN_TEXT_H_
#define DIRTALLY_SCAN_BINDING_SCAN_TEXT_H_

namespace dirtally::scan_binding {

// Names given to Node.js.
inline constexpr char kScanExportName[] = "scan";
inline constexpr char kAbortName[] = "abort";
inline constexpr char kScanResourceName[] = "dirtally_scan";
inline constexpr char kReportsResourceName[] = "dirtally_scan_reports";

// The options object, as lib/ writes it.
inline constexpr char kDepthOption[] = "depth";
inline constexpr char kConcurrencyOption[] = "concurrency";
inline constexpr char kLinksOnceOption[] = "hardLinksOnce";
inline constexpr char kCollectOption[] = "collectErrors";
inline constexpr char kOneFileSystemOption[] = "oneFileSystem";
inline constexpr char kExcludeOption[] = "exclude";
inline constexpr char kListingsOption[] = "listings";
inline constexpr char kProgressOption[] = "progress";

// The properties of the settlement.
inline constexpr char kApparentProperty[] = "apparent";
inline constexpr char kDiskProperty[] = "disk";
inline constexpr char kEntriesProperty[] = "entries";
inline constexpr char kRootExcludedProperty[] = "rootExcluded";
inline constexpr char kNodesProperty[] = "nodes";
inline constexpr char kCreditsProperty[] = "credits";
inline constexpr char kReasonProperty[] = "reason";
inline constexpr char kErrorsProperty[] = "errors";
inline constexpr char kDirectoriesProperty[] = "directories";
inline constexpr char kPathProperty[] = "path";
inline constexpr char kPathBufferProperty[] = "pathBuffer";
inline constexpr char kFilesProperty[] = "files";
inline constexpr char kErrnoProperty[] = "errno";
inline constexpr char kSyscallProperty[] = "syscall";
inline constexpr char kMessageProperty[] = "message";
inline constexpr char kPromiseProperty[] = "promise";
inline constexpr char kLstatCall[] = "lstat";
inline constexpr char kOpenCall[] = "open";
inline constexpr char kOpenatCall[] = "openat";
inline constexpr char kGetdentsCall[] = "getdents64";
inline constexpr char kFstatatCall[] = "fstatat";

// Reasons of error values.
inline constexpr char kRegisterScanFailed[] = "Failed to register function `scan`";
inline constexpr char kReadOptionFailed[] = "Failed to read scan option `";  // the name and "`" follow
inline constexpr char kCreateReportsFailed[] = "Create report threadsafe function failed";
inline constexpr char kUnrefReportsFailed[] = "Unref report threadsafe function failed";
inline constexpr char kCreateAbortFailed[] = "Create abort function failed";
inline constexpr char kCreateResultFailed[] = "Create scan result failed";

// Fatal diagnostics.
inline constexpr char kUnexpectedInScan[] = "unexpected failure in scan";
inline constexpr char kUnexpectedInScanSettling[] = "unexpected failure while settling a scan promise";

}  // namespace dirtally::scan_binding

#endif  // DIRTALLY_SCAN_BINDING_SCAN_TEXT_H_
