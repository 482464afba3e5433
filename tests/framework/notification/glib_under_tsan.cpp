// GLib is not built for the thread checker: its locks are futexes the checker
// cannot see, so the memory calls it makes under them look like races. Those
// calls are ignored; the code of ours that GLib calls back is still checked,
// and what we hand between threads goes through our own mutexes.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n";
}
