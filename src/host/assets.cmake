# The embedded interface: web/ is built by Vite into out/, then tessaryn_asset_pack packs
# every file of out/ (brotli, identical bodies once, sorted index) into a generated source
# compiled into tessaryn_host. Reruns whenever a web source changes; an unchanged pack
# leaves the generated file untouched (restat), so the host is not recompiled.
add_executable(tessaryn_asset_pack asset_pack_tool/main.cpp asset_pack.cpp)
target_include_directories(tessaryn_asset_pack PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tessaryn_asset_pack PRIVATE PkgConfig::BROTLI)

set(TESSARYN_ASSET_QUALITY 11 CACHE STRING "Brotli quality (0-11) of the embedded assets")

set(web_dir ${PROJECT_SOURCE_DIR}/web)
file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS
  ${web_dir}/src/* ${web_dir}/public/*)
list(APPEND web_sources
  ${web_dir}/index.html ${web_dir}/package.json ${web_dir}/package-lock.json
  ${web_dir}/vite.config.ts ${web_dir}/tsconfig.json)

set(asset_pack_source ${CMAKE_CURRENT_BINARY_DIR}/generated/asset_pack_data.cpp)
set(asset_pack_stamp ${CMAKE_CURRENT_BINARY_DIR}/generated/asset_pack.stamp)
add_custom_command(
  OUTPUT ${asset_pack_stamp}
  BYPRODUCTS ${asset_pack_source}
  COMMAND ${CMAKE_COMMAND} -E env TESSARYN_VERSION=${PROJECT_VERSION}
          ${PROJECT_SOURCE_DIR}/scripts/build-web
          $<TARGET_FILE:tessaryn_asset_pack> ${asset_pack_source} ${asset_pack_stamp}
          ${TESSARYN_ASSET_QUALITY}
  DEPENDS tessaryn_asset_pack ${web_sources} ${PROJECT_SOURCE_DIR}/scripts/build-web
  WORKING_DIRECTORY ${web_dir}
  COMMENT "Building the interface (web/) and packing out/ into the executable"
  VERBATIM)
add_custom_target(tessaryn_web_assets DEPENDS ${asset_pack_stamp})
set_source_files_properties(${asset_pack_source} PROPERTIES GENERATED TRUE)
target_sources(tessaryn_host PRIVATE ${asset_pack_source})
add_dependencies(tessaryn_host tessaryn_web_assets)
