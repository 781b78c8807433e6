# The fuzz targets: name | source. Shared by fuzz/CMakeLists.txt (libFuzzer
# builds) and tests/fuzz_corpus.cmake (the corpora replayed in the ordinary
# test suite); every target has its seed corpus in fuzz/corpus/<name>.
set(ZOKFW_FUZZ_TARGETS
  "provider_ini|fuzz_provider_ini.cpp"
  "inventory_answer|fuzz_inventory_answer.cpp"
  "unzip|fuzz_unzip.cpp"
  "zok_manifest|fuzz_zok_manifest.cpp"
  "metadata|fuzz_metadata.cpp"
  "cab|fuzz_cab.cpp"
  "catalog|fuzz_catalog.cpp"
  "kolv_rom|fuzz_rom.cpp"
  "encl_rom|fuzz_rom.cpp"
  "hdd_rom|fuzz_rom.cpp"
  "url|fuzz_url.cpp"
  "signature|fuzz_signature.cpp")

# zokfw_fuzz_target_fields(ROW NAME SOURCE): splits a row.
function(zokfw_fuzz_target_fields row name_var source_var)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 source)
  set(${name_var} ${name} PARENT_SCOPE)
  set(${source_var} ${source} PARENT_SCOPE)
endfunction()

# The providers the configuration target loads: plain, a second copy, one
# that refuses initialisation, one without the entry point.
function(zokfw_fuzz_providers fuzz_dir)
  add_library(fuzz_provider SHARED ${fuzz_dir}/fake_provider.c)
  add_library(fuzz_provider2 SHARED ${fuzz_dir}/fake_provider.c)
  add_library(fuzz_provider_refuse SHARED ${fuzz_dir}/fake_provider.c)
  target_compile_definitions(fuzz_provider_refuse PRIVATE FAKE_REFUSE)
  add_library(fuzz_provider_noupdate SHARED ${fuzz_dir}/fake_provider.c)
  target_compile_definitions(fuzz_provider_noupdate PRIVATE FAKE_NO_UPDATE)
  foreach(p fuzz_provider fuzz_provider2 fuzz_provider_refuse fuzz_provider_noupdate)
    target_include_directories(${p} PRIVATE ${ZOKFW_SOURCE_DIR}/include)
    set_target_properties(${p} PROPERTIES C_VISIBILITY_PRESET hidden)
  endforeach()
endfunction()
