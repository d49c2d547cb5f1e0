#!/usr/bin/python3
"""Health agent of one Galera node for HAProxy: answers 200 on GET / only while the node is Synced
and ready, 503 otherwise. Holds one connection, reconnecting when it breaks.

usage: galera-agent.py LISTEN_PORT MYSQL_PORT USER PASSWORD
"""
import http.server
import sys
import threading

import pymysql

listen_port, mysql_port, user, password = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
lock = threading.Lock()
conn = None


def state():
    global conn
    with lock:
        for _ in range(2):
            try:
                if conn is None:
                    conn = pymysql.connect(host="127.0.0.1", port=mysql_port, user=user,
                                           password=password, connect_timeout=1, read_timeout=1)
                with conn.cursor() as c:
                    c.execute("SHOW GLOBAL STATUS WHERE Variable_name IN "
                              "('wsrep_local_state_comment', 'wsrep_ready')")
                    v = dict(c.fetchall())
                return v.get("wsrep_local_state_comment") == "Synced" and v.get("wsrep_ready") == "ON"
            except Exception:
                try:
                    if conn is not None:
                        conn.close()
                except Exception:
                    pass
                conn = None
        return False


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        ok = state()
        body = b"synced\n" if ok else b"not synced\n"
        self.send_response(200 if ok else 503)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", listen_port), Handler).serve_forever()
