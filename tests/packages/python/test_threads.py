"""The package from several threads at once: every status text is given back
exactly once, memory stays flat, and each thread reads its own message."""
from __future__ import annotations

import ctypes
import threading
from typing import Any, Callable, Dict, List

import pytest

import pmkclock
from conftest import run_python

THREADS = 8


def run_threads(work: Callable[[int], None]) -> None:
    start = threading.Barrier(THREADS)
    failures: List[BaseException] = []

    def body(index: int) -> None:
        start.wait()
        try:
            work(index)
        except BaseException as error:  # handed to the test's thread
            failures.append(error)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]


class CountingLibrary:
    """The loaded library, with every status text it hands out and every
    text given back to pmk_free_string counted."""

    def __init__(self, library: Any) -> None:
        self._library = library
        self._lock = threading.Lock()
        self.outstanding: Dict[int, int] = {}
        self.handed_out = 0
        self.freed = 0
        self.bad_frees: List[int] = []

    def __getattr__(self, name: str) -> Any:
        return getattr(self._library, name)

    def pmk_status(self) -> Any:
        pointer = self._library.pmk_status()
        with self._lock:
            if pointer:
                self.handed_out += 1
                self.outstanding[pointer] = self.outstanding.get(pointer, 0) + 1
        return pointer

    def pmk_free_string(self, pointer: Any) -> None:
        with self._lock:
            self.freed += 1
            if self.outstanding.get(pointer, 0) == 0:
                self.bad_frees.append(pointer)  # never handed out, or freed twice
            else:
                self.outstanding[pointer] -= 1
                if self.outstanding[pointer] == 0:
                    del self.outstanding[pointer]
        self._library.pmk_free_string(pointer)


class MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                     "fsmblks", "uordblks", "fordblks", "keepcost")
    ]


def heap_in_use() -> int:
    """Bytes that the C heap has handed out and not got back, all arenas."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return int(info.uordblks + info.hblkhd)


def read_statuses(count: int) -> None:
    def work(index: int) -> None:
        for _ in range(count):
            status = pmkclock.status()
            assert status.pending and status.action == "hibernate"

    run_threads(work)


def test_every_status_text_is_freed_exactly_once(monkeypatch: pytest.MonkeyPatch) -> None:
    counting = CountingLibrary(pmkclock._lib)
    monkeypatch.setattr(pmkclock, "_lib", counting)
    pmkclock.schedule("hibernate", 3600)
    read_statuses(500)

    assert counting.handed_out == THREADS * 500 + 1  # and one from schedule()
    assert counting.freed == counting.handed_out
    assert counting.outstanding == {}
    assert counting.bad_frees == []


def test_status_read_many_times_keeps_the_heap_flat() -> None:
    pmkclock.schedule("hibernate", 3600)
    read_statuses(200)  # warm up: thread arenas, caches
    before = heap_in_use()
    read_statuses(2500)
    grown = heap_in_use() - before
    # 20000 documents of about 100 bytes each: a leak of every one would grow
    # the heap by well over a megabyte.
    assert grown < 256 * 1024, f"the C heap grew by {grown} bytes"


def test_each_thread_reads_its_own_refusal_message() -> None:
    # The library's error text is shared by all threads; a thread that read
    # it after another thread's call would see that thread's word.
    def work(index: int) -> None:
        for round_ in range(300):
            word = f"nap-{index}-{round_}"
            with pytest.raises(ValueError) as refused:
                pmkclock.schedule(word, 600)
            assert str(refused.value) == f"invalid action: {word}"
            if round_ % 10 == 0:
                pmkclock.status()

    run_threads(work)


def test_concurrent_schedules_and_aborts_leave_a_consistent_state() -> None:
    def work(index: int) -> None:
        action = pmkclock.ACTIONS[index % len(pmkclock.ACTIONS)]
        for _ in range(200):
            status = pmkclock.schedule(action, 60 + index)
            # The status comes right after this thread's own schedule.
            assert (status.action, status.remaining_s) == (action, 60 + index)
            if index % 2:
                pmkclock.abort()

    run_threads(work)
    # Odd threads abort after each of their schedules, so the last thing done
    # was an abort or an even thread's schedule.
    final = pmkclock.status()
    if final.pending:
        armed_last = {(pmkclock.ACTIONS[i % 5], 60 + i) for i in range(0, THREADS, 2)}
        assert final.mechanism == "stub"
        assert any(
            final.action == action and final.remaining_s in (delay, delay - 1)
            for action, delay in armed_last
        ), final


SIGNAL_HOST = """
import signal, time, pmkclock
handled = 0
def cancel(signum, frame):
    global handled
    handled += 1
    pmkclock.abort()
signal.signal(signal.SIGALRM, cancel)
signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
give_up = time.monotonic() + 1
while time.monotonic() < give_up:
    pmkclock.schedule("lock", 600)
    pmkclock.status()
signal.setitimer(signal.ITIMER_REAL, 0)
print(handled)
"""


def test_a_signal_handler_that_aborts_never_waits_for_its_own_thread() -> None:
    # The handler runs on the main thread between two steps of whatever that
    # thread was doing, often inside the package's lock.
    from conftest import run_python

    result = run_python(SIGNAL_HOST, {}, timeout=20)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) > 100
