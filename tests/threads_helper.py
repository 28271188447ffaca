"""Worker threads for tests: whatever a worker raises fails the test that started it, and no
worker outlives its test unnoticed."""
import contextlib
import threading
import time


@contextlib.contextmanager
def threads_running(workers, join_timeout=30.0):
    """Runs the callables on threads for the body of the with block. At its end each thread is
    joined (within join_timeout seconds) and the first exception any worker raised is raised
    here; a worker still running fails the test. The body must see to it that the workers end
    (set their stop event in a finally)."""
    errors = []

    def guard(work):
        try:
            work()
        except BaseException as e:   # noqa: BLE001 - handed to the test thread
            errors.append(e)

    threads = [threading.Thread(target=guard, args=(w,), daemon=True) for w in workers]
    for t in threads:
        t.start()
    try:
        yield
    finally:
        for t in threads:
            t.join(join_timeout)
        if errors:
            raise errors[0]   # the cause, also when the body failed because of it
    assert not any(t.is_alive() for t in threads), "a worker hangs"


def run_threads(workers, join_timeout=30.0):
    """Runs the callables on threads until all have ended; re-raises the first exception."""
    with threads_running(workers, join_timeout):
        pass


def rounds(count, time_limit):
    """range(count), ended early once time_limit seconds have passed."""
    end = time.monotonic() + time_limit
    for i in range(count):
        if time.monotonic() > end:
            return
        yield i
