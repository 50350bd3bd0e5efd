#pragma once
// The program's log: one line per call, stamped with the UTC time, kept among the last 300
// lines in memory, appended to logs/latest.log, then sent as the `log` event followed by a
// fresh `app:state` snapshot. The file is written by the state's OrderedWriter, in the order
// of the lines in memory, several lines in one append when they come faster than the disk
// takes them; the call does not wait for it (drain the writer to read the file). Only a
// regular file is written (no link is followed, a FIFO is never waited on), and it keeps whole
// lines only, also when the disk fills up.

#include <string_view>

namespace pylo {

class AppHandle;

// Never fails: file and event failures are swallowed. Secret values in the message (after
// token=, accessToken=, refreshToken=, code=) are masked before the line is stored anywhere.
// Any thread, io threads included (nothing blocks); the caller must not hold the runtime lock.
void push_log(AppHandle& app, std::string_view message);

// One log line for each secret found undecryptable since the last call (secrets.h), so that a
// lost key shows once in the log instead of failing every operation, and one for each damaged
// key file set aside (platform/protect.h). Same thread rules.
void log_undecryptable_secrets(AppHandle& app);

} // namespace pylo
