/*
 * Windows has only one kind of display session, so this answers WINDOWS without checking anything.
 */
#include "platform/session.h"

namespace wrenfold::platform {

DisplaySession detect_display_session() { return DisplaySession::WINDOWS; }

}  // namespace wrenfold::platform
