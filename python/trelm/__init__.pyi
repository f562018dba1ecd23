# SPDX-License-Identifier: Apache-2.0
# Type stubs of the trelm module.

import enum
import os
from collections.abc import Iterable, Sequence
from types import TracebackType
from typing import Any, Union

import builtins

JSONValue = Union[None, bool, int, float, str, list["JSONValue"], tuple["JSONValue", ...],
                  dict[str, "JSONValue"]]
Bytes = Union[bytes, bytearray, memoryview]
Path = Union[str, os.PathLike[str]]

__version__: str

class ErrorKind(enum.Enum):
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
    kind: ErrorKind
    def __init__(self, message: str, kind: ErrorKind = ...) -> None: ...

class ValidationError(Error, ValueError):
    field: str

class APIError(Error):
    status: int
    code: str
    message: str

class TransportError(Error, ConnectionError): ...
class TLSError(TransportError): ...
class TimeoutError(Error, builtins.TimeoutError): ...
class CanceledError(Error): ...
class DecodeError(Error): ...
class SignerError(Error): ...
class SignatureError(Error): ...
class LocalFileError(Error, OSError): ...

class Signer:
    @staticmethod
    def generate() -> Signer: ...
    @staticmethod
    def from_seed(seed: Bytes) -> Signer: ...
    @staticmethod
    def from_key_file(path: Path, passphrase: Union[str, Bytes, None] = None) -> Signer: ...
    @staticmethod
    def from_ssh_agent(fingerprint: str | None = None, *, socket: str | None = None,
                       timeout: float = 30.0) -> Signer: ...
    @property
    def agent_id(self) -> str: ...
    def sign(self, message: Bytes) -> bytes: ...
    def save_key_file(self, path: Path, passphrase: Union[str, Bytes, None] = None) -> None: ...

class Signature:
    def __init__(self, agent_id: str, signature: str, timestamp: int = 0) -> None: ...
    @property
    def agent_id(self) -> str: ...
    @property
    def signature(self) -> str: ...
    @property
    def timestamp(self) -> int: ...

class Assertion:
    def __init__(self, subject: str, predicate: str, object_type: str, object_value: JSONValue,
                 *, confidence: float = 1.0, source_hash: str, source_class: str | None = None,
                 lifecycle_stage: str | None = None, vector: Sequence[float] | Any | None = None,
                 parent_hash: str | None = None, visual_hash: str | None = None,
                 epoch: str | None = None,
                 signatures: Sequence[Signature] | None = None) -> None: ...
    @property
    def subject(self) -> str: ...
    @property
    def predicate(self) -> str: ...
    @property
    def object_type(self) -> str: ...
    @property
    def object_value(self) -> JSONValue: ...
    @property
    def confidence(self) -> float: ...
    @property
    def source_hash(self) -> str: ...
    @property
    def source_class(self) -> str | None: ...
    @property
    def lifecycle_stage(self) -> str | None: ...
    @property
    def parent_hash(self) -> str | None: ...
    @property
    def visual_hash(self) -> str | None: ...
    @property
    def epoch(self) -> str | None: ...
    @property
    def vector(self) -> list[float]: ...
    @property
    def signatures(self) -> list[Signature]: ...

class SubmitResult:
    @property
    def hash(self) -> str: ...
    @property
    def status(self) -> str: ...
    @property
    def status_code(self) -> int: ...

class StoredAssertion:
    hash: str
    subject: str
    predicate: str
    object_type: str
    object_value: JSONValue
    confidence: float
    source_hash: str
    source_class: str
    lifecycle_stage: str
    parent_hash: str | None
    visual_hash: str | None
    epoch: str | None
    signatures: list[Signature]
    timestamp: int
    vector: list[float]

class QueryResult:
    assertions: list[StoredAssertion]
    total_count: int
    has_more: bool
    def __len__(self) -> int: ...

class Health:
    status: str
    version: str
    assertions_count: int

class RetryPolicy:
    def __init__(self, *, max_attempts: int = 3, initial_backoff: float = 0.1,
                 max_backoff: float = 5.0, multiplier: float = 2.0,
                 attempt_timeout: float | None = None, budget_ratio: float | None = 0.1,
                 budget_burst: float = 10.0) -> None: ...
    max_attempts: int
    initial_backoff: float
    max_backoff: float
    multiplier: float

class Client:
    def __init__(self, url: str, signer: Signer, *, timeout: float = 30.0,
                 retry: RetryPolicy | None = None, ca_file: str | None = None,
                 ca_path: str | None = None, client_cert: str | None = None,
                 client_key: str | None = None, user_agent_suffix: str | None = None) -> None: ...
    @property
    def url(self) -> str: ...
    @property
    def agent_id(self) -> str: ...
    def submit(self, assertion: Assertion, *, timeout: float | None = None,
               deadline: float | None = None) -> SubmitResult: ...
    def submit_all(self, assertions: Iterable[Assertion], max_in_flight: int = 64, *,
                   timeout: float | None = None,
                   deadline: float | None = None) -> list[SubmitResult | Error]: ...
    def query(self, subject: str | None = None, predicate: str | None = None,
              lifecycle_stage: str | None = None, epoch: str | None = None,
              lens: str | None = None, limit: int = 100, *, timeout: float | None = None,
              deadline: float | None = None) -> QueryResult: ...
    def health(self, *, timeout: float | None = None, deadline: float | None = None) -> Health: ...
    def close(self) -> None: ...
    def __enter__(self) -> Client: ...
    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> bool: ...

def validate(assertion: Assertion) -> None: ...
def digest(assertion: Assertion) -> bytes: ...
def digest_input(assertion: Assertion) -> bytes: ...
def canonical_json(value: JSONValue | Assertion) -> bytes: ...
def verify_signature(assertion: Assertion, agent_id: str, signature: Bytes | str) -> bool: ...
