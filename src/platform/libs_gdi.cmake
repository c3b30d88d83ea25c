# System libraries of the software GDI: libpng for snapshots, FreeType and
# fontconfig for text (Debian: libpng-dev, libfreetype-dev, libfontconfig-dev,
# and fonts-dejavu-core for the one font every DC draws with).
find_package(PNG REQUIRED)
find_package(Freetype REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(VEL_FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
target_link_libraries(velos PRIVATE PNG::PNG Freetype::Freetype PkgConfig::VEL_FONTCONFIG)
