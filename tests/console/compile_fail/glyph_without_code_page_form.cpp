// Must not compile: the euro sign has no code page 437 form.
#include "console/cp437.hpp"
using namespace zepmorl;
constexpr auto text = "€"_cp;
