#pragma once
// A visitor made of lambdas, one per alternative: std::visit(base::Overloaded{...}, v).

namespace base {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace base
