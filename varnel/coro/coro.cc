/*
 * Waits for a deadline on a timer of the calling coroutine's executor that a stop request can cut
 * short, unless the clock brings its own wait.
 */
#include "varnel/coro/coro.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varnel::coro {

namespace asio = boost::asio;

Task<bool> SleepUntil(Clock& clock, std::stop_token stop, Clock::SteadyPoint deadline) {
  if (!clock.FollowsSteadyClock()) co_return clock.SleepUntil(std::move(stop), deadline);
  if (stop.stop_requested()) co_return false;
  // Shared with the stop callback's posted cancel, which may run after this wait ended.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    OnWakeGrid(deadline));
  // The callback runs in the thread that requests the stop, and a timer must not be touched from
  // two threads at once, so the cancel is posted.
  const std::stop_callback on_stop(
      stop, [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !stop.stop_requested();
}

}  // namespace varnel::coro
