#include <cstdlib>

#include "foundation/config.h"
#include "foundation/logger_service.h"
#include "platform/credential_store.h"

int main() {
    using namespace wrenfold;
    WrenfoldLogger::setup();
    get_logger("__main__").info("🚀 Wrenfold Client starting up - File logging is active");
    if (!validate_config()) {
        get_logger_by_full_name("wrenfold.startup").critical(
            "Configuration validation failed. Please check your config settings.");
        return EXIT_FAILURE;
    }
    // The data key of the session file lives in the platform's credential store.
    platform::setup_keyring();
    return EXIT_SUCCESS;
}
