# The fuzz targets: name | source | the library sources it needs ("+"
# between several). A target whose code has not landed yet is left out until
# it has. Shared by fuzz/CMakeLists.txt (libFuzzer builds) and
# tests/fuzz_corpus.cmake (the corpora replayed in the ordinary test suite).
set(ZOKFW_FUZZ_TARGETS
  "provider_ini|fuzz_provider_ini.cpp|core/registry.cpp"
  "inventory_answer|fuzz_inventory_answer.cpp|core/inventory.cpp"
  "unzip|fuzz_unzip.cpp|formats/zok.cpp"
  "zok_manifest|fuzz_zok_manifest.cpp|formats/zok.cpp"
  "metadata|fuzz_metadata.cpp|formats/chassis.cpp"
  "cab|fuzz_cab.cpp|formats/cab.cpp"
  "catalog|fuzz_catalog.cpp|formats/catalog.cpp"
  "kolv_rom|fuzz_rom.cpp|formats/kolv_rom.cpp"
  "encl_rom|fuzz_rom.cpp|formats/encl_rom.cpp"
  "hdd_rom|fuzz_rom.cpp|formats/hdd_rom.cpp"
  "url|fuzz_url.cpp|fetch/url.cpp+fetch/cifs.cpp"
  "signature|fuzz_signature.cpp|standins/sigverify/sigverify.cpp")

# zokfw_fuzz_target_fields(ROW NAME SOURCE READY): splits a row and tells
# whether the code it needs is there.
function(zokfw_fuzz_target_fields row name_var source_var ready_var)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 source)
  list(GET fields 2 needs)
  string(REPLACE "+" ";" needs "${needs}")
  set(ready TRUE)
  foreach(need ${needs})
    if(NOT EXISTS ${ZOKFW_SOURCE_DIR}/${need})
      set(ready FALSE)
    endif()
  endforeach()
  set(${name_var} ${name} PARENT_SCOPE)
  set(${source_var} ${source} PARENT_SCOPE)
  set(${ready_var} ${ready} PARENT_SCOPE)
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
