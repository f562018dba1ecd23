// SPDX-License-Identifier: Apache-2.0
// trelm.Client: submissions, queries and health over the C++ client. Every
// call releases the GIL while it waits for the service or the signer, and
// Ctrl-C ends a call that waits on the main thread.

#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "bindings.hpp"
#include "errors.hpp"
#include "interrupt.hpp"

namespace trelm::python {
namespace {

// Turns Python calls into context-bound calls on the C++ client, and their results back into
// Python objects or exceptions. Limits given in seconds become a Context through millisecondsOf
// and callContext, PyClient::get refuses a closed client, and waitFor runs the call and unpacks
// its result. submit, query and health take that path. submit_all follows the same order of steps
// by hand, because its callback must take the GIL back while the call is still running. Python
// objects must be touched only with the GIL held, which decides where the local variables are
// declared.
std::chrono::milliseconds millisecondsOf(double seconds, const char* what) {
  // Written as !(seconds > 0) so that NaN, which compares false with 0 either way, is refused too;
  // the second test stops infinity, which has no integer form.
  if (!(seconds > 0) || !std::isfinite(seconds)) {
    throw py::value_error(std::string(what) + " must be a positive number of seconds");
  }
  // Rounds up, so that a tiny positive time does not become 0 ms: 0.0004 s is 0.4 ms and gives 1,
  // while 0.25 s gives 250.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

// The object behind trelm.Client. The url and agent id are held as strings of their own, so both
// properties and repr still answer after close() has dropped the client. closed and client change
// together, and client is null once closed is set.
struct PyClient {
  std::shared_ptr<const Client> client;
  std::string url;
  std::string agentID;
  bool closed = false;

  [[nodiscard]] const Client& get() const {
    if (closed) throw py::value_error("the client is closed");
    return *client;
  }
};

// Runs `call(ctx)` with the GIL released, interruptible, and returns its
// value or raises its error.
template <class F>
auto waitFor(const Context& base, F&& call) {
  // Made with the GIL still held and before the call starts, because the call must run on the
  // context this scope hands out, not on base, for an interrupt to end it.
  InterruptibleCall scope(base);
  // Declared outside the block so that it outlives the stretch without the GIL; the error is a
  // placeholder that the assignment below replaces. decltype does not evaluate call, so call runs
  // just once, which lets submit move its assertion into it.
  decltype(call(scope.context())) result = std::unexpected(Error::New(""));
  {
    py::gil_scoped_release release;
    result = call(scope.context());
  }
  // Runs after the GIL is back and before take, so that a call ended by Ctrl-C raises
  // KeyboardInterrupt and not the error the ended call returned.
  scope.raiseIfInterrupted();
  return take(std::move(result));
}

}  // namespace

// Builds the context of one call from its optional limits. It needs the GIL, as it may import
// Python's time module, so callers run it before they release. With neither limit given it is the
// plain background context; with both given, both are set on it.
Context callContext(const std::optional<double>& timeout, const std::optional<double>& deadline) {
  Context ctx = Context::Background();
  if (timeout) ctx = ctx.WithTimeout(millisecondsOf(*timeout, "timeout"));
  if (deadline) {
    // The deadline is a reading of Python's time.monotonic(), whose zero point need not be that of
    // Context::Clock, so only the time left is carried over: a deadline of 105.0 read at 103.5
    // leaves 1.5 s, which is added to the C++ clock's now. One already past counts as 0 s left and
    // raises no ValueError here.
    const double now = py::module_::import("time").attr("monotonic")().cast<double>();
    const double left = *deadline - now;
    ctx = ctx.WithDeadline(Context::Clock::now() +
                           std::chrono::duration_cast<Context::Clock::duration>(
                               std::chrono::duration<double>(left > 0 ? left : 0)));
  }
  return ctx;
}

void bindRetryPolicy(py::module_& m) {
  // The way back from millisecondsOf for the properties below. Values were rounded up to whole
  // milliseconds, so a reading can differ from what was given: 0.0015 is stored as 2 ms and reads
  // as 0.002.
  auto seconds = [](std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000; };
  py::class_<RetryPolicy>(m, "RetryPolicy", R"doc(
When and how a client retries a failed call: up to ``max_attempts`` attempts,
waiting a random time up to ``initial_backoff`` × ``multiplier`` ** n (at most
``max_backoff``) seconds between them, or what the service's ``Retry-After``
asks. Retried: no answer at all (refused, reset, an attempt's time-out) and
the statuses 408, 429, 500, 502, 503 and 504; never validation, other 4xx,
decode, TLS or signer failures. Every call is safe to send twice: a claim is
keyed by the hash of its signed fields, so a re-sent one is stored once and
answered "exists". ``budget_ratio`` (with ``budget_burst``) caps the retries
of one client at that share of its recent calls, so that a dead service does
not get every call several times; ``budget_ratio=None`` turns the cap off.
``attempt_timeout`` (seconds) bounds each attempt; None: only the call's
time-out does.
)doc")
      .def(py::init([millisecondsOf = &millisecondsOf](
                        int maxAttempts, double initialBackoff, double maxBackoff,
                        double multiplier, std::optional<double> attemptTimeout,
                        std::optional<double> budgetRatio, double budgetBurst) {
             if (maxAttempts < 1) throw py::value_error("max_attempts must be at least 1");
             // The negated form refuses NaN as well.
             if (!(multiplier >= 1)) throw py::value_error("multiplier must be at least 1");
             RetryPolicy p;
             p.MaxAttempts = maxAttempts;
             p.InitialBackoff = millisecondsOf(initialBackoff, "initial_backoff");
             p.MaxBackoff = millisecondsOf(maxBackoff, "max_backoff");
             p.Multiplier = multiplier;
             if (attemptTimeout)
               p.AttemptTimeout = millisecondsOf(*attemptTimeout, "attempt_timeout");
             // Both branches assign Budget, so the result does not rest on RetryPolicy's own
             // default. The default arguments give RetryBudget{0.1, 10.0}; with budget_ratio=None,
             // budget_burst has no effect.
             if (budgetRatio) {
               p.Budget = RetryBudget{*budgetRatio, budgetBurst};
             } else {
               p.Budget = std::nullopt;
             }
             return p;
           }),
           py::kw_only(), py::arg("max_attempts") = 3, py::arg("initial_backoff") = 0.1,
           py::arg("max_backoff") = 5.0, py::arg("multiplier") = 2.0,
           py::arg("attempt_timeout") = py::none(), py::arg("budget_ratio") = 0.1,
           py::arg("budget_burst") = 10.0)
      .def_readonly("max_attempts", &RetryPolicy::MaxAttempts)
      .def_property_readonly("initial_backoff",
                             [seconds](const RetryPolicy& p) { return seconds(p.InitialBackoff); })
      .def_property_readonly("max_backoff",
                             [seconds](const RetryPolicy& p) { return seconds(p.MaxBackoff); })
      .def_readonly("multiplier", &RetryPolicy::Multiplier)
      .def("__repr__", [](const RetryPolicy& p) {
        return "trelm.RetryPolicy(max_attempts=" + std::to_string(p.MaxAttempts) +
               ", initial_backoff=" +
               std::to_string(static_cast<double>(p.InitialBackoff.count()) / 1000) +
               ", max_backoff=" + std::to_string(static_cast<double>(p.MaxBackoff.count()) / 1000) +
               ")";
      });
}

void bindClient(py::module_& m) {
  bindRetryPolicy(m);
  py::class_<PyClient>(m, "Client", R"doc(
A client of one assertion service, signing with one agent identity.

    with trelm.Client("http://127.0.0.1:3000", trelm.Signer.generate()) as client:
        result = client.submit(assertion)

Every call blocks until the answer has come, ``timeout`` (the whole-request
time-out, 30 s by default) passes, or a call's own ``timeout=`` (seconds) or
``deadline=`` (a ``time.monotonic()`` value) passes. The GIL is released
while a call waits, so threads sharing one client wait in parallel; Ctrl-C
ends a waiting call on the main thread with KeyboardInterrupt. Nothing is
retried unless ``retry`` is given. Failures raise ``trelm.Error`` subclasses,
each with ``kind``.

Thread safety: one client may serve any number of threads at once.
)doc")
      .def(py::init([](std::string url, const PySigner& signer, double timeout,
                       const py::object& retry, const std::optional<std::string>& caFile,
                       const std::optional<std::string>& caPath,
                       const std::optional<std::string>& clientCert,
                       const std::optional<std::string>& clientKey,
                       const std::optional<std::string>& userAgentSuffix) {
             ClientOptions options;
             options.WithTimeout(millisecondsOf(timeout, "timeout"));
             if (caFile) options.WithCAFile(*caFile);
             if (caPath) options.WithCAPath(*caPath);
             if (clientCert) options.WithTLSClientCertFile(*clientCert);
             if (clientKey) options.WithTLSClientKeyFile(*clientKey);
             // "python" stays last whatever the caller adds: a user_agent_suffix of "myapp" gives
             // "myapp python".
             std::string suffix = "python";
             if (userAgentSuffix) suffix = *userAgentSuffix + " " + suffix;
             options.WithUserAgentSuffix(suffix);
             if (!retry.is_none()) options.WithRetry(retry.cast<RetryPolicy>());
             auto client = NewClient(url, signer.signer, options);
             return PyClient{std::move(client), std::move(url), signer.signer->PublicKey()};
           }),
           py::arg("url"), py::arg("signer"), py::kw_only(), py::arg("timeout") = 30.0,
           py::arg("retry") = py::none(), py::arg("ca_file") = py::none(),
           py::arg("ca_path") = py::none(), py::arg("client_cert") = py::none(),
           py::arg("client_key") = py::none(), py::arg("user_agent_suffix") = py::none())
      .def(
          "submit",
          [](const PyClient& c, Assertion a, std::optional<double> timeout,
             std::optional<double> deadline) {
            const Client& client = c.get();
            // a is this call's own copy of the Python object, so it can be moved into Submit while
            // the caller's assertion stays as it was.
            return waitFor(callContext(timeout, deadline),
                           [&](const Context& ctx) { return client.Submit(ctx, std::move(a)); });
          },
          py::arg("assertion"), py::kw_only(), py::arg("timeout") = py::none(),
          py::arg("deadline") = py::none(),
          "Validates, signs and submits a copy of ``assertion``; returns a ``SubmitResult``.")
      .def(
          "submit_all",
          [](const PyClient& c, const py::iterable& assertions, int maxInFlight,
             std::optional<double> timeout, std::optional<double> deadline) {
            // Checked as an int, before the cast to std::size_t below, where -1 would turn into a
            // huge count.
            if (maxInFlight < 1 || maxInFlight > 4096) {
              throw py::value_error("max_in_flight must be between 1 and 4096");
            }
            const Client& client = c.get();
            SubmitOptions options;
            options.MaxInFlight = static_cast<std::size_t>(maxInFlight);
            // The items are taken from the iterable as their turn comes,
            // each with the GIL held for just that; the waits run without it.
            py::iterator items = py::iter(assertions);
            // Holds a Python error from the iterable until SubmitEach has returned. This and items
            // stand outside the block below so that they are destroyed with the GIL held.
            std::optional<py::error_already_set> failed;
            std::vector<std::optional<Result<CreateResponse>>> results;
            InterruptibleCall scope(callContext(timeout, deadline));
            {
              py::gil_scoped_release release;
              client.SubmitEach(
                  scope.context(),
                  [&]() -> std::optional<Result<Assertion>> {
                    py::gil_scoped_acquire acquire;
                    if (failed) return std::nullopt;
                    try {
                      // An empty optional tells SubmitEach that no items are left. The comparison
                      // itself fetches the first item if none has been read yet; later ones were
                      // already fetched by ++items.
                      if (items == py::iterator::sentinel()) return std::nullopt;
                      Assertion a = items->cast<Assertion>();
                      ++items;
                      return Result<Assertion>(std::move(a));
                    } catch (py::error_already_set& e) {
                      failed = std::move(e);
                    } catch (const py::cast_error&) {
                      failed = py::error_already_set();
                      PyErr_SetString(PyExc_TypeError, "submit_all takes trelm.Assertion items");
                      failed = py::error_already_set();
                    }
                    return std::nullopt;
                  },
                  [&](std::size_t index, Result<CreateResponse> result) {
                    // Results may come in any order: if index 5 is first, the vector grows to 6
                    // slots and 0 to 4 stay empty for now. Nothing here locks results, so this
                    // relies on SubmitEach making these calls one at a time.
                    if (results.size() <= index) results.resize(index + 1);
                    results[index] = std::move(result);
                  },
                  options);
            }
            // Ctrl-C comes first, then an error from the iterable; in both cases the results
            // gathered so far are dropped, though some assertions may already be stored.
            scope.raiseIfInterrupted();
            if (failed) throw std::move(*failed);
            py::list out(results.size());
            for (std::size_t i = 0; i < results.size(); ++i) {
              // Relies on SubmitEach having reported a result for each index up to the highest; an
              // empty slot must not be dereferenced.
              Result<CreateResponse>& r = *results[i];
              if (r) {
                out[i] = py::cast(std::move(*r));
              } else {
                // A failed item does not end the batch. raise throws the matching Python
                // exception, and the catch puts the exception object itself in the list: one good
                // and one refused assertion give [SubmitResult, Error].
                try {
                  raise(r.error());
                } catch (py::error_already_set& e) {
                  out[i] = e.value();
                }
              }
            }
            return out;
          },
          py::arg("assertions"), py::arg("max_in_flight") = 64, py::kw_only(),
          py::arg("timeout") = py::none(), py::arg("deadline") = py::none(),
          "Submits every assertion of the iterable; returns, in input order, a "
          "``SubmitResult`` or the ``trelm.Error`` of each.")
      .def(
          "query",
          [](const PyClient& c, std::optional<std::string> subject,
             std::optional<std::string> predicate, std::optional<std::string> lifecycleStage,
             std::optional<std::string> epoch, std::optional<std::string> lens, std::int64_t limit,
             std::optional<double> timeout, std::optional<double> deadline) {
            QueryParams params;
            params.Subject = std::move(subject);
            params.Predicate = std::move(predicate);
            if (lifecycleStage) params.Lifecycle = LifecycleStage(*lifecycleStage);
            params.Epoch = std::move(epoch);
            if (lens) params.Lens = Lens(*lens);
            params.Limit = limit;
            const Client& client = c.get();
            std::shared_ptr<QueryResult> result =
                waitFor(callContext(timeout, deadline),
                        [&](const Context& ctx) { return client.Query(ctx, params); });
            // Moves the page out instead of copying its assertions, which needs this to be the
            // only user of the object, since the move empties it.
            return std::move(*result);
          },
          py::arg("subject") = py::none(), py::arg("predicate") = py::none(),
          py::arg("lifecycle_stage") = py::none(), py::arg("epoch") = py::none(),
          py::arg("lens") = py::none(), py::arg("limit") = 100, py::kw_only(),
          py::arg("timeout") = py::none(), py::arg("deadline") = py::none(),
          "The stored assertions that match the given filters, at most ``limit``; a "
          "``QueryResult``.")
      .def(
          "health",
          [](const PyClient& c, std::optional<double> timeout, std::optional<double> deadline) {
            const Client& client = c.get();
            std::shared_ptr<HealthResponse> health =
                waitFor(callContext(timeout, deadline),
                        [&](const Context& ctx) { return client.Health(ctx); });
            return *health;
          },
          py::kw_only(), py::arg("timeout") = py::none(), py::arg("deadline") = py::none(),
          "The service's health: a ``Health``.")
      .def_property_readonly("url", [](const PyClient& c) { return c.url; })
      .def_property_readonly("agent_id", [](const PyClient& c) { return c.agentID; })
      .def(
          "close",
          [](PyClient& c) {
            // Later calls test closed; reset gives up this object's share of the client. Closing
            // again changes nothing.
            c.closed = true;
            c.client.reset();
          },
          "Drops the client's connections; later calls raise ValueError.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](PyClient& c, const py::object&, const py::object&, const py::object&) {
             c.closed = true;
             c.client.reset();
             // False lets an exception from the with body go on to the caller.
             return false;
           })
      .def("__repr__",
           [](const PyClient& c) {
             return "trelm.Client(url=" + py::repr(py::str(c.url)).cast<std::string>() +
                    ", agent_id='" + c.agentID + "')";
           })
      .def("__reduce__", [](const PyClient&) -> py::object {
        throw py::type_error(
            "a trelm.Client cannot be pickled; make one on each worker from a URL and a key file");
      });
}

}  // namespace trelm::python
