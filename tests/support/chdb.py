"""A current ClickHouse in the test process: chDB's libchdb.so, loaded with ctypes.

    sys.path.insert(0, <repository>/tests/support)
    from chdb import ChDB

    with ChDB() as ch:
        status, body = ch.query("SELECT 1")
        ch.check("CREATE TABLE t (n UInt8) ENGINE = Memory")
        ch.reset()          # a new connection on an empty directory: no tables, a new session

`query` and `check` answer as the ClickHouse class in clickhouse.py does, so a test can run the
same statements on either: (status, body bytes), 200 with the output or 500 with ClickHouse's
error text. The output format is TabSeparated, as over HTTP, unless `params` names another as
`default_format`; `session_id` is accepted and ignored, since a connection is one session.

The library is the one named by QUILLET_CHDB_LIBRARY, which ctest sets to the copy that the
chdb_install test puts in the build tree (`npm ci` of tests/differential/chdb). A library that is
missing or does not load raises ChDBError with the reason: tests that need it fail, never skip.

The engine keeps its files in a temporary directory, removed by `stop`, at interpreter exit, and
by a watcher process if the test process is killed. libchdb.so runs one engine per process on one
directory at a time, so only one ChDB may be started at once.
"""

import atexit
import ctypes
import os
import shutil
import tempfile

from throwaway import Watcher

LIBRARY_VARIABLE = "QUILLET_CHDB_LIBRARY"


class ChDBError(RuntimeError):
    pass


_libraries = {}
_started = None


def load(path=None):
    """The library at `path` (by default QUILLET_CHDB_LIBRARY's), loaded once per process."""
    path = path or os.environ.get(LIBRARY_VARIABLE)
    if not path:
        raise ChDBError(f"{LIBRARY_VARIABLE} is not set: ctest sets it to the libchdb.so that its chdb_install "
                        "test puts in the build tree")
    if path in _libraries:
        return _libraries[path]
    if not os.path.isfile(path):
        raise ChDBError(f"{path} does not exist: the chdb_install test installs it (`ctest -R chdb`)")
    try:
        library = ctypes.CDLL(path)
        library.chdb_version.restype = ctypes.c_char_p
        library.chdb_version.argtypes = []
        library.chdb_connect.restype = ctypes.POINTER(ctypes.c_void_p)
        library.chdb_connect.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)]
        library.chdb_close_conn.restype = None
        library.chdb_close_conn.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        library.chdb_query_n.restype = ctypes.c_void_p
        library.chdb_query_n.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                         ctypes.c_size_t]
        library.chdb_result_buffer.restype = ctypes.c_void_p
        library.chdb_result_buffer.argtypes = [ctypes.c_void_p]
        library.chdb_result_length.restype = ctypes.c_size_t
        library.chdb_result_length.argtypes = [ctypes.c_void_p]
        library.chdb_result_error.restype = ctypes.c_char_p
        library.chdb_result_error.argtypes = [ctypes.c_void_p]
        library.chdb_destroy_query_result.restype = None
        library.chdb_destroy_query_result.argtypes = [ctypes.c_void_p]
    except (OSError, AttributeError) as error:
        raise ChDBError(f"cannot load {path}: {error}")
    _libraries[path] = library
    return library


class ChDB:
    """One in-process ClickHouse on a temporary directory; see the module's description."""

    def __init__(self, library=None):
        self.library_path = library
        self.directory = None
        self.version = None
        self._library = None
        self._connection = None
        self._state = None
        self._states = 0
        self._watcher = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        global _started
        if self._connection is not None:
            return
        if _started is not None:
            raise ChDBError("libchdb.so runs one engine per process: stop the other ChDB first")
        self._library = load(self.library_path)
        self.version = self._library.chdb_version().decode()
        self.directory = tempfile.mkdtemp(prefix="quillet-chdb-")
        atexit.register(self.stop)
        self._watcher = Watcher(self.directory, 0)
        _started = self
        try:
            self._connect()
        except BaseException:
            self.stop()
            raise

    def _connect(self):
        self._states += 1
        self._state = os.path.join(self.directory, f"state-{self._states}")
        os.mkdir(self._state)
        arguments = (ctypes.c_char_p * 2)(b"quillet-tests", f"--path={self._state}".encode())
        connection = self._library.chdb_connect(2, arguments)
        if not connection:
            raise ChDBError(f"chdb_connect failed on {self._state}")
        self._connection = connection

    def _disconnect(self):
        connection, self._connection = self._connection, None
        if connection:
            self._library.chdb_close_conn(connection)
        if self._state is not None:
            shutil.rmtree(self._state, ignore_errors=True)
            self._state = None

    def reset(self):
        """A new connection on a new, empty directory: nothing from before is left, not even the session."""
        if self._connection is None:
            raise ChDBError("reset before start")
        self._disconnect()
        self._connect()

    def stop(self):
        """Closes the connection and removes the directory; safe to call more than once."""
        global _started
        self._disconnect()
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None
        if self._watcher is not None:
            self._watcher.done()
            self._watcher = None
        if _started is self:
            _started = None

    def query(self, sql, params=None):
        """Runs one statement and returns (status, body bytes): 200 and the output, or 500 and the error."""
        output_format = "TabSeparated"
        for name, value in (params or {}).items():
            if name == "default_format":
                output_format = value
            elif name != "session_id":
                raise ChDBError(f"parameter {name!r} has no in-process form here")
        if self._connection is None:
            raise ChDBError("query before start")
        text, form = sql.encode(), output_format.encode()
        result = self._library.chdb_query_n(self._connection.contents, text, len(text), form, len(form))
        if not result:
            return 500, b"chdb_query_n returned no result"
        try:
            error = self._library.chdb_result_error(result)
            if error:
                return 500, error
            length = self._library.chdb_result_length(result)
            return 200, ctypes.string_at(self._library.chdb_result_buffer(result), length) if length else b""
        finally:
            self._library.chdb_destroy_query_result(result)

    def check(self, sql, params=None):
        """Like query, but raises ChDBError unless the answer is 200; returns the body as text."""
        status, body = self.query(sql, params=params)
        if status != 200:
            raise ChDBError(f"{sql[:200]!r} answered {status}: {body.decode(errors='replace')}")
        return body.decode()
