// Reports that ThreadSanitizer cannot attribute to our code: none at present.
// Kept so that a library found to need one has a single place for it.
extern "C" const char* __tsan_default_suppressions() {
  return "";
}
