# lld when the compiler can use it: the test programs carry their full debug information, and
# lld links one in about a third of the time GNU ld takes (the linker is Debian's lld package).
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" BRX_HAVE_LLD)
if(BRX_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
