// The window-server lock: one process-wide plain mutex, held for the whole of every screen
// capture (screenshots.h) and every window listing (window_list.h), and by nothing else.
// Whoever holds it takes no other agent lock and calls nothing else that takes it; it is
// not re-entrant. It exists for the life of the process and is never destroyed.
#pragma once

#include <mutex>

namespace vorlane::desktop {

[[nodiscard]] std::mutex& macWindowServerMu();

}  // namespace vorlane::desktop
