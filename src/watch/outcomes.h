#pragma once
// Recording what became of a replay the Auto Renderer took up: one history entry and the
// runtime state's last Auto Renderer event.

#include <string>

namespace pylo {

class AppHandle;

// The outcome statuses and history kinds.
inline constexpr const char* kOutcomeStarted = "started";
inline constexpr const char* kOutcomeIgnored = "ignored";
inline constexpr const char* kOutcomeSkipped = "skipped";
inline constexpr const char* kOutcomeWaiting = "waiting";
inline constexpr const char* kOutcomeFailed = "failed";
inline constexpr const char* kKindRender = "render";
inline constexpr const char* kKindAutoReplay = "auto-replay";
inline constexpr const char* kKindAutoRender = "auto-render";

// Adds a history entry (kind, title, detail, status, no url; one that cannot be written is
// logged and kept by add_history_entry for the next write), then stores the last Auto Renderer
// event, which sends app:state. Writes no other log line. Blocking (the history file): the blocking pool or a thread of its own, never an io
// thread, and not while holding the runtime lock.
void record_auto_renderer_event(AppHandle& app, std::string replay_name, std::string title,
                                std::string detail, std::string status, std::string kind);

} // namespace pylo
