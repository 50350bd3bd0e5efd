#include "watch/outcomes.h"

#include "state/history.h"
#include "state/runtime_state.h"

namespace pylo {

void record_auto_renderer_event(AppHandle& app, std::string replay_name, std::string title,
                                std::string detail, std::string status, std::string kind) {
    // A failed write is logged and the entry kept for the next one by the history itself.
    (void)add_history_entry(app, new_history_entry(kind, title, detail, status));
    set_last_auto_renderer_event(app, LastAutoRendererEvent{std::move(replay_name), std::move(title),
                                                            std::move(detail), std::move(status)});
}

} // namespace pylo
