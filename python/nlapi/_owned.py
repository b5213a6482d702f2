"""What the binding holds of the library's: a namespace cache, a monitor, a libnl socket or cache."""


class Owned:
    """Held until close(), the end of a with block, or the garbage collector (each class's
    __del__ frees what close() would)."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        raise NotImplementedError
