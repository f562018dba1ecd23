# SPDX-License-Identifier: Apache-2.0
"""trelm: signed assertions for an assertion service.

An assertion is a claim subject – predicate – object with a confidence and the
hash of its source. An agent (an Ed25519 key pair, ``Signer``) signs the
BLAKE2b-256 digest of it, and a ``Client`` submits it, queries stored ones and
reads the service's health. The JSON text, the digest and the signature are
made by the C++ library, byte for byte what its other users produce.

    import trelm

    signer = trelm.Signer.generate()
    with trelm.Client("http://127.0.0.1:3000", signer) as client:
        claim = trelm.Assertion("Tesla_Inc", "has_revenue", "Number", 96.7,
                                confidence=0.95, source_hash="00" * 32)
        print(client.submit(claim).hash)
"""

from ._errors import (
    APIError,
    CanceledError,
    DecodeError,
    Error,
    ErrorKind,
    LocalFileError,
    SignatureError,
    SignerError,
    TimeoutError,
    TLSError,
    TransportError,
    ValidationError,
)
from ._trelm import (
    Assertion,
    Client,
    Health,
    QueryResult,
    RetryPolicy,
    Signature,
    Signer,
    StoredAssertion,
    SubmitResult,
    __version__,
    canonical_json,
    digest,
    digest_input,
    validate,
    verify_signature,
)

__all__ = [
    "APIError",
    "Assertion",
    "CanceledError",
    "Client",
    "DecodeError",
    "Error",
    "ErrorKind",
    "Health",
    "LocalFileError",
    "QueryResult",
    "RetryPolicy",
    "Signature",
    "SignatureError",
    "Signer",
    "SignerError",
    "StoredAssertion",
    "SubmitResult",
    "TLSError",
    "TimeoutError",
    "TransportError",
    "ValidationError",
    "__version__",
    "canonical_json",
    "digest",
    "digest_input",
    "validate",
    "verify_signature",
]
