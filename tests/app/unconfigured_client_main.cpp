// The client as a distributor could build it by mistake: the Supabase project address still
// the configuration template's placeholder. Start-up must refuse it and end with status 1.
#include "app/client_startup.h"
#include "foundation/config.h"

int main(int argc, char** argv) {
    wrenfold::ConfigValues config;
    config.supabase_url = wrenfold::TEMPLATE_SUPABASE_URL;
    return wrenfold::run_client(argc, argv, config);
}
