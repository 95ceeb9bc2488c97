/*
 * Entry point: runs the client with the default configuration and options.
 */
#include "app/client_startup.h"

int main(int argc, char** argv) { return wrenfold::run_client(argc, argv); }
