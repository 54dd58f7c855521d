# Run by `cmake --install`: copies each unit of packaging/systemd/ into lib/systemd/system
# under the install prefix, with the program's path in it taken from that prefix, so the unit
# starts the brx this install put down (prefix and DESTDIR are only known at install time).
# Set before: brx_units_src (the folder), brx_units_work (a scratch folder in the build
# tree), brx_program_dir (where the program goes, relative to the prefix).
file(GLOB brx_units LIST_DIRECTORIES false "${brx_units_src}/*")
# A scratch folder of this install's own: two installs of one tree at once (into two roots)
# would otherwise write the same file while the other copies it, and install it empty.
string(SHA1 brx_units_tag "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(brx_units_work "${brx_units_work}/${brx_units_tag}")
file(MAKE_DIRECTORY "${brx_units_work}")
foreach(unit ${brx_units})
  get_filename_component(name "${unit}" NAME)
  file(READ "${unit}" text)
  string(REPLACE "=/usr/sbin/brx " "=${CMAKE_INSTALL_PREFIX}/${brx_program_dir}/brx " text "${text}")
  file(WRITE "${brx_units_work}/${name}" "${text}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${brx_units_work}/${name}")
endforeach()
file(REMOVE_RECURSE "${brx_units_work}")
