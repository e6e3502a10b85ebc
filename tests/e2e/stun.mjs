// A STUN server on loopback for browser tests, so that the app runs with
// STUN configured, as it does by default: `answer` true answers binding
// requests with the sender's address; false takes them and stays silent.
import dgram from 'node:dgram';
import { crc32 } from 'node:zlib';

const COOKIE = 0x2112a442;

function bindingResponse(req, rinfo) {
  if (req.length < 20 || req.readUInt16BE(0) !== 0x0001 || req.readUInt32BE(4) !== COOKIE) return null;
  const out = Buffer.alloc(20 + 12 + 8);
  out.writeUInt16BE(0x0101, 0);
  out.writeUInt16BE(12 + 8, 2);
  req.copy(out, 4, 4, 20);  // cookie and transaction id
  out.writeUInt16BE(0x0020, 20);  // XOR-MAPPED-ADDRESS
  out.writeUInt16BE(8, 22);
  out.writeUInt16BE(0x0001, 24);
  out.writeUInt16BE(rinfo.port ^ (COOKIE >>> 16), 26);
  const ip = rinfo.address.split('.').reduce((a, b) => ((a << 8) | Number(b)) >>> 0, 0);
  out.writeUInt32BE((ip ^ COOKIE) >>> 0, 28);
  out.writeUInt16BE(0x8028, 32);  // FINGERPRINT
  out.writeUInt16BE(4, 34);
  out.writeUInt32BE((crc32(out.subarray(0, 32)) ^ 0x5354554e) >>> 0, 36);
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
