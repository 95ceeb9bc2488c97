# Every compiled-in constant of the client is a build setting. A distributor sets them when
# configuring; nothing changes them at run time. The defaults point at a local development stack
# (Supabase's local CLI conventions) and clearly named example hosts.
set(WRENFOLD_SUPABASE_URL "http://127.0.0.1:54321" CACHE STRING "Supabase project URL")
set(WRENFOLD_SUPABASE_ANON_KEY
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJzdXBhYmFzZS1kZW1vIiwicm9sZSI6ImFub24iLCJleHAiOjE5ODM4MTI5OTZ9.CRXP1A7WOeoJeXxjNni43kdQwgnWNReilDMblYTn_I0"
    CACHE STRING "Supabase anonymous (public) API key")
set(WRENFOLD_BACKEND_URL_DEV "http://127.0.0.1:8000" CACHE STRING "Transcription backend, dev environment")
set(WRENFOLD_BACKEND_URL_STAGING "https://staging-api.wrenfold.example" CACHE STRING "Transcription backend, staging environment")
set(WRENFOLD_BACKEND_URL_PROD "https://api.wrenfold.example" CACHE STRING "Transcription backend, production environment")
set(WRENFOLD_DEFAULT_ENVIRONMENT "prod" CACHE STRING "Environment the client runs in: dev, staging or prod")
set_property(CACHE WRENFOLD_DEFAULT_ENVIRONMENT PROPERTY STRINGS dev staging prod)
option(WRENFOLD_SAVE_LOGS "Also write the log to wrenfold_client.log in the application data directory" OFF)
set(WRENFOLD_WEBSITE_URL "https://www.wrenfold.example" CACHE STRING "The maker's web site (release manifest)")
# ON unless a developer or test build says otherwise (scripts/run and scripts/test do): a
# distributed build that forgot the setting would otherwise keep the user's settings and session
# below the build machine's source path.
option(WRENFOLD_PACKAGED "Distributed build: data lives in the per-user application data directory" ON)

# An unknown environment would fall back to the plain-HTTP dev address and send the user's
# bearer token there, so refuse it here rather than at run time.
if(NOT WRENFOLD_DEFAULT_ENVIRONMENT MATCHES "^(dev|staging|prod)$")
  message(FATAL_ERROR "WRENFOLD_DEFAULT_ENVIRONMENT must be dev, staging or prod, not '${WRENFOLD_DEFAULT_ENVIRONMENT}'")
endif()
