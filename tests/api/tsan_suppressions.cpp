// The packaged HTTP library is not built for ThreadSanitizer: its function-local
// statics are read on an inline fast path the tool cannot see, which shows up as
// races inside the library. Reports from calls it makes itself are left out.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
