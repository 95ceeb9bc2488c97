#include <cstdlib>

#include "foundation/config.h"
#include "foundation/logger_service.h"

int main() {
    using namespace wrenfold;
    WrenfoldLogger::setup();
    get_logger("__main__").info("🚀 Wrenfold Client starting up - File logging is active");
    if (!validate_config()) {
        get_logger_by_full_name("wrenfold.startup").critical(
            "Configuration validation failed. Please check your config settings.");
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
