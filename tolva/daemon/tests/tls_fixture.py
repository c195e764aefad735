"""Test certificates made with the openssl command: a CA, a leaf for localhost and 127.0.0.1
signed by it, the leaf key in each PEM form the gateway reads (PKCS#8, PKCS#1 RSA, SEC1 EC),
a key that belongs to no certificate here, and encrypted keys (PKCS#8, and the older PEM
form of an RSA and of an EC key); on request, an RSA-4096 leaf,
whose every handshake costs the server several times an RSA-2048 one."""

import os
import subprocess


def _run(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(directory):
    d = directory
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "leaf.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    _run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
         "-subj", "/CN=tolva test CA", cwd=d)
    # RSA leaf: PKCS#8 as generated, PKCS#1 converted.
    _run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "rsa.pkcs8.key", "-out", "rsa.csr", "-subj", "/CN=localhost",
         cwd=d)
    _run("x509", "-req", "-in", "rsa.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "rsa.pem",
         "-days", "2", "-extfile", "leaf.ext", cwd=d)
    _run("rsa", "-in", "rsa.pkcs8.key", "-out", "rsa.pkcs1.key", "-traditional", cwd=d)
    # EC leaf: SEC1 with its parameters block first, which the reader skips.
    _run("ecparam", "-name", "prime256v1", "-genkey", "-out", "ec.sec1.key", cwd=d)
    _run("req", "-new", "-key", "ec.sec1.key", "-out", "ec.csr", "-subj", "/CN=localhost", cwd=d)
    _run("x509", "-req", "-in", "ec.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "ec.pem",
         "-days", "2", "-extfile", "leaf.ext", cwd=d)
    # The chain files: leaf first, then the CA.
    for leaf in ("rsa", "ec"):
        with open(os.path.join(d, f"{leaf}.chain.pem"), "w") as out:
            for part in (f"{leaf}.pem", "ca.pem"):
                with open(os.path.join(d, part)) as f:
                    out.write(f.read())
    _run("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "other.key", cwd=d)
    _run("pkcs8", "-topk8", "-in", "rsa.pkcs8.key", "-out", "rsa.encrypted.key", "-passout", "pass:secret", cwd=d)
    _run("rsa", "-in", "rsa.pkcs8.key", "-out", "rsa.legacy-encrypted.key", "-aes128", "-passout", "pass:secret",
         "-traditional", cwd=d)
    _run("ec", "-in", "ec.sec1.key", "-out", "ec.legacy-encrypted.key", "-aes128", "-passout", "pass:secret", cwd=d)
    return {name: os.path.join(d, name) for name in os.listdir(d)}


def make_rsa4096_leaf(directory):
    """An RSA-4096 leaf for localhost signed by the CA of `make_certificates` in `directory`:
    (chain file, key file)."""
    d = directory
    _run("req", "-newkey", "rsa:4096", "-nodes", "-keyout", "rsa4096.key", "-out", "rsa4096.csr", "-subj",
         "/CN=localhost", cwd=d)
    _run("x509", "-req", "-in", "rsa4096.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
         "rsa4096.pem", "-days", "2", "-extfile", "leaf.ext", cwd=d)
    with open(os.path.join(d, "rsa4096.chain.pem"), "w") as out:
        for part in ("rsa4096.pem", "ca.pem"):
            with open(os.path.join(d, part)) as f:
                out.write(f.read())
    return os.path.join(d, "rsa4096.chain.pem"), os.path.join(d, "rsa4096.key")
