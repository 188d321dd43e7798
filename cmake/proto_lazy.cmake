# Drops the static registration runner from a generated .pb.cc (FILE). The
# file's descriptor is added to the generated pool when a message of it first
# asks for its descriptor or reflection (the runtime adds it then), instead of
# at every program's start, where parsing the descriptors of the linked files
# took a tenth of the start of a command that never uses them.
file(READ ${FILE} text)
string(REGEX REPLACE "\n[A-Z0-9_]* *static ::_pbi::AddDescriptorsRunner dynamic_init_dummy_[A-Za-z0-9_]*\\([^)]*\\);\n" "\n" lazy "${text}")
if(lazy STREQUAL text)
  message(FATAL_ERROR "${FILE}: no AddDescriptorsRunner to drop; the protoc output has changed")
endif()
file(WRITE ${FILE} "${lazy}")
