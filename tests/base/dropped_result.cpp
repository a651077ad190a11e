// Compiled by the tests alone, never linked: with DROP=1 it drops a Result through a virtual
// call and must not compile; with DROP=0 it reads it and must compile.

#include "base/error.hpp"

namespace {

struct Source {
  virtual ~Source() = default;
  virtual base::Result<int> Next() = 0;
};

}  // namespace

int use(Source& s) {
#if DROP
  s.Next();
  return 0;
#else
  return s.Next().value_or(0);
#endif
}
