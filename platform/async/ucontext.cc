// Sanitizer builds switch coroutines through ucontext (BOOST_USE_UCONTEXT), whose header-only
// fiber needs a per-thread record of the running context. The packaged Boost.Context is built
// for the assembly switch and does not define it, so it is defined here.
#if defined(BOOST_USE_UCONTEXT)

#include <boost/context/fiber.hpp>

namespace boost::context::detail {

fiber_activation_record*& fiber_activation_record::current() noexcept {
  struct MainRecord {
    fiber_activation_record* rec = new fiber_activation_record();
    ~MainRecord() { delete rec; }
  };
  thread_local MainRecord main;
  thread_local fiber_activation_record* running = main.rec;
  return running;
}

}  // namespace boost::context::detail

#endif
