// A shared library that defines none of the functions of the library it stands in for: built
// as libcurl.so.4 and as libpq.so.5 in a directory of their own, and found first through
// LD_LIBRARY_PATH by the tests of absent libraries, it opens but has nothing to look up.
extern "C" {
int vantrelle_stand_in = 0;
}
