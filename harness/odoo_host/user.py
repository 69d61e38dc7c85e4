"""The unprivileged user that PostgreSQL and Odoo run as."""
import os
import pwd
import subprocess


class OdooUser:
    def __init__(self):
        self.name = os.environ.get("ODOO_USER", "vq-odoo")
        self.uid = None

    def ensure(self):
        """The user, made if missing (a system user with no home and no shell)."""
        try:
            self.uid = pwd.getpwnam(self.name).pw_uid
        except KeyError:
            subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", self.name],
                           check=True)
            self.uid = pwd.getpwnam(self.name).pw_uid
        return self

    def argv(self, *argv):
        return ["runuser", "-u", self.name, "--", *argv]
