# SPDX-License-Identifier: Apache-2.0
"""The exceptions the module raises, one class per kind of failure."""

from __future__ import annotations

import builtins
import enum

__all__ = [
    "ErrorKind",
    "Error",
    "ValidationError",
    "APIError",
    "TransportError",
    "TimeoutError",
    "CanceledError",
    "DecodeError",
    "SignerError",
    "SignatureError",
    "TLSError",
    "LocalFileError",
]


class ErrorKind(enum.Enum):
    """What kind of failure an error is: the library's ``ErrorKind``."""

    OTHER = "other"
    VALIDATION = "validation"
    API = "api"
    TRANSPORT = "transport"
    TIMEOUT = "timeout"
    CANCELED = "canceled"
    DECODE = "decode"
    SIGNER = "signer"
    SIGNATURE = "signature"
    TLS = "tls"
    LOCAL_FILE = "local_file"


class Error(Exception):
    """Every failure of the library. ``kind`` says which, ``str(e)`` the whole
    message, the causes' messages included."""

    kind: ErrorKind

    def __init__(self, message: str, kind: ErrorKind = ErrorKind.OTHER) -> None:
        super().__init__(message)
        self.kind = kind

    def __reduce__(self):  # keeps kind and attributes through pickling
        return (_rebuild, (type(self), str(self), self.kind, dict(self.__dict__)))


def _rebuild(cls, message, kind, attributes):
    error = cls.__new__(cls)
    Exception.__init__(error, message)
    error.__dict__.update(attributes)
    error.kind = kind
    return error


class ValidationError(Error, ValueError):
    """The record was refused before anything was signed or sent. ``field``
    is the JSON key of the offending field."""

    field: str

    def __init__(self, message: str, kind: ErrorKind = ErrorKind.VALIDATION, *, field: str = "") -> None:
        super().__init__(message, kind)
        self.field = field


class APIError(Error):
    """The service answered with an HTTP status of 400 or more."""

    status: int
    code: str
    message: str

    def __init__(self, message: str, kind: ErrorKind = ErrorKind.API, *, status: int = 0,
                 code: str = "", api_message: str = "") -> None:
        super().__init__(message, kind)
        self.status = status
        self.code = code
        self.message = api_message


class TransportError(Error, ConnectionError):
    """No answer came: resolving, connecting, sending or reading failed."""


class TLSError(TransportError):
    """The TLS handshake or the peer's certificate failed verification."""


class TimeoutError(Error, builtins.TimeoutError):  # noqa: A001 - the module's own
    """The call's time-out or deadline passed."""


class CanceledError(Error):
    """The call was cancelled."""


class DecodeError(Error):
    """An answer came, but its body could not be read as the expected record."""


class SignerError(Error):
    """The signer could not sign (ssh-agent, key material)."""


class SignatureError(Error):
    """A signature did not verify."""


class LocalFileError(Error, OSError):
    """A local file (key, passphrase, CA, certificate) could not be read or written."""


_BY_KIND = {
    ErrorKind.VALIDATION: ValidationError,
    ErrorKind.API: APIError,
    ErrorKind.TRANSPORT: TransportError,
    ErrorKind.TLS: TLSError,
    ErrorKind.TIMEOUT: TimeoutError,
    ErrorKind.CANCELED: CanceledError,
    ErrorKind.DECODE: DecodeError,
    ErrorKind.SIGNER: SignerError,
    ErrorKind.SIGNATURE: SignatureError,
    ErrorKind.LOCAL_FILE: LocalFileError,
}


def _make(kind_name: str, message: str, attributes: dict) -> Error:
    """Called by the extension to build the exception of a library error."""
    kind = ErrorKind(kind_name)
    cls = _BY_KIND.get(kind, Error)
    if cls is ValidationError:
        return ValidationError(message, kind, field=attributes.get("field", ""))
    if cls is APIError:
        return APIError(message, kind, status=attributes.get("status", 0),
                        code=attributes.get("code", ""), api_message=attributes.get("message", ""))
    error = cls(message, kind)
    if "status" in attributes:  # a retried call whose last answer was an API error
        error.status = attributes["status"]
    return error
