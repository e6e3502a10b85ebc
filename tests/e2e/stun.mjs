// A STUN server on loopback for browser tests, so that the app runs with
// STUN configured, as it does by default: `answer` true answers binding
// requests with the sender's address; false takes them and stays silent.
import dgram from 'node:dgram';
import { crc32 } from 'node:zlib';

const COOKIE = 0x2112a442;

// A request with the magic cookie gets XOR-MAPPED-ADDRESS and FINGERPRINT;
// one without (the classic form, which libnice uses to find its
// server-reflexive address) gets MAPPED-ADDRESS.
function bindingResponse(req, rinfo) {
  if (req.length < 20 || req.readUInt16BE(0) !== 0x0001) return null;
  const modern = req.readUInt32BE(4) === COOKIE;
  const out = Buffer.alloc(modern ? 40 : 32);
  out.writeUInt16BE(0x0101, 0);
  out.writeUInt16BE(out.length - 20, 2);
  req.copy(out, 4, 4, 20);  // cookie (or id) and transaction id
  const ip = rinfo.address.split('.').reduce((a, b) => ((a << 8) | Number(b)) >>> 0, 0);
  out.writeUInt16BE(modern ? 0x0020 : 0x0001, 20);
  out.writeUInt16BE(8, 22);
  out.writeUInt16BE(0x0001, 24);
  out.writeUInt16BE(modern ? rinfo.port ^ (COOKIE >>> 16) : rinfo.port, 26);
  out.writeUInt32BE(modern ? (ip ^ COOKIE) >>> 0 : ip, 28);
  if (modern) {
    out.writeUInt16BE(0x8028, 32);  // FINGERPRINT
    out.writeUInt16BE(4, 34);
    out.writeUInt32BE((crc32(out.subarray(0, 32)) ^ 0x5354554e) >>> 0, 36);
  }
  return out;
}

export function startStunServer({ answer = true } = {}) {
  return new Promise((resolve) => {
    const sock = dgram.createSocket('udp4');
    let received = 0;
    sock.on('message', (msg, rinfo) => {
      received += 1;
      const res = answer && bindingResponse(msg, rinfo);
      if (res) sock.send(res, rinfo.port, rinfo.address);
    });
    sock.bind(0, '127.0.0.1', () => resolve({
      url: `stun:127.0.0.1:${sock.address().port}`,
      get received() { return received; },
      close: () => new Promise((r) => sock.close(r)),
    }));
  });
}
