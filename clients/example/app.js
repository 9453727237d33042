// The example page: every exchange with the service goes through velk.js.
import { Velk, VelkError, isErrorObject, makeKey, openUrl } from '../lib/velk.js';

// The demo back-end takes any business-tier session token.
const BUSINESS_SESSION = 'demo';
const CHECK_TIMEOUT_MS = 10000;

const velk = new Velk();
const $ = (id) => document.getElementById(id);

function setDot(which, state, text) {
  $(`${which}-dot`).className = `dot ${state}`;
  $(`${which}-text`).textContent = text;
}

function describe(error) {
  return error instanceof VelkError ? `${error.err || 'error'} (${error.errId})` : error.message;
}

// ---- Back-ends ----

async function checkBackends() {
  setDot('state', 'busy', 'asking…');
  setDot('business', 'busy', 'waiting for the state server');
  const began = performance.now();
  try {
    await velk.request(
      { doc_id: 'echo', check: true },
      {},
      {
        timeoutMs: CHECK_TIMEOUT_MS,
        onAccepted: () => {
          setDot('state', 'ok', 'knows this session');
          setDot('business', 'busy', 'asking…');
        },
      },
    );
    setDot('business', 'ok', `answered in ${Math.round(performance.now() - began)} ms`);
  } catch (error) {
    if ($('state-dot').classList.contains('ok')) {
      setDot('business', 'bad', describe(error));
    } else {
      setDot('state', 'bad', describe(error));
      setDot('business', 'unknown', 'not reached');
    }
  }
}

// ---- Documents ----

function logRow(docName) {
  const row = document.createElement('tr');
  row.innerHTML = '<td class="mono"></td><td></td><td><span class="pill busy">sent</span></td><td></td><td class="mono answer"></td>';
  row.cells[1].textContent = docName;
  $('request-log').prepend(row);
  while ($('request-log').rows.length > 8) $('request-log').deleteRow(-1);
  const began = performance.now();
  return {
    done(state, text, requestId) {
      row.cells[0].textContent = requestId ?? '';
      row.cells[2].innerHTML = `<span class="pill ${state === 'ok' ? 'ok' : 'bad'}">${state === 'ok' ? 'answered' : 'failed'}</span>`;
      row.cells[3].textContent = `${Math.round(performance.now() - began)} ms`;
      row.cells[4].textContent = text;
      row.dataset.state = state;
    },
  };
}

async function sendDocument(docName, payload) {
  const row = logRow(docName);
  try {
    const reply = await velk.request({ doc_id: docName, ...payload }, {}, { whole: true });
    row.done('ok', JSON.stringify(reply.o.i), reply.o.req_id);
  } catch (error) {
    row.done('failed', describe(error), error.requestId);
  }
}

// ---- Upload and download ----

let chosenFile = null;

function chooseFile(file) {
  chosenFile = file;
  $('file-name').textContent = file ? `${file.name} (${file.size.toLocaleString()} bytes)` : 'no file chosen';
  $('send-file').disabled = !file;
}

function testFile() {
  const bytes = new Uint8Array(1024 * 1024);
  for (let at = 0; at < bytes.length; at += 65536) crypto.getRandomValues(bytes.subarray(at, at + 65536));
  return new File([bytes], 'test-file.bin', { type: 'application/octet-stream' });
}

async function sendFile() {
  const file = chosenFile;
  const fileToken = `up${makeKey(8)}`;
  $('send-file').disabled = true;
  $('download-link').hidden = true;
  $('progress-bar').style.width = '0%';
  $('progress-bar').className = '';
  $('upload-state').textContent = 'uploading…';
  try {
    const done = await velk.upload(file, {
      sessionId: BUSINESS_SESSION,
      fileToken,
      onProgress: ({ chunk, chunks, loaded, total }) => {
        $('progress-bar').style.width = `${(100 * loaded) / total}%`;
        $('upload-state').textContent = `chunk ${chunk} of ${chunks}`;
      },
    });
    $('progress-bar').style.width = '100%';
    $('progress-bar').className = 'ok';
    $('upload-state').textContent = `uploaded ${done.bytes.toLocaleString()} bytes in ${done.chunks} chunks`;
    const link = $('download-link');
    link.href = velk.downloadUrl({ login: BUSINESS_SESSION, keyName: 'id', keyValue: fileToken, name: file.name });
    link.download = file.name;
    link.hidden = false;
  } catch (error) {
    $('progress-bar').className = 'bad';
    $('upload-state').textContent = `upload failed: ${describe(error)}`;
  } finally {
    $('send-file').disabled = !chosenFile;
  }
}

// ---- Reports ----

async function showReport(button) {
  const row = button.closest('tr');
  const type = button.dataset.type;
  const title = row.dataset.name;
  $('report-state').textContent = `asking for ${title}…`;
  try {
    const ticket = await velk.report(
      { params: { requestedDocumentID: row.dataset.report } },
      { type, login: BUSINESS_SESSION, name: `${title}.${type === 'pdf' ? 'pdf' : 'htm'}` },
    );
    if (type === 'pdf') {
      openUrl(ticket.url);
      $('report-state').textContent = `${title} opened as PDF in a new tab.`;
    } else {
      $('report-frame').hidden = false;
      $('report-frame').src = ticket.url;
      $('report-state').textContent = `${title}:`;
    }
  } catch (error) {
    $('report-state').textContent = `report failed: ${describe(error)}`;
  }
}

// ---- Wiring ----

$('page-id').textContent = velk.pageId;
velk.on('pollerror', ({ error, retryInMs }) => {
  $('poll-state').className = 'pill bad';
  $('poll-state').textContent = `poll failed, again in ${Math.round(retryInMs / 100) / 10} s`;
  $('poll-state').title = describe(error);
});
velk.on('command', ({ command, matched }) => {
  $('poll-state').className = 'pill ok';
  $('poll-state').textContent = 'polling';
  // The service's own failures to reach the business tier carry no request
  // id: they cannot be matched, so they are shown as the tier's state.
  if (!matched && isErrorObject(command)) setDot('business', 'bad', describe(new VelkError(command)));
});
velk.start();
$('poll-state').className = 'pill ok';
$('poll-state').textContent = 'polling';

$('check').addEventListener('click', checkBackends);
$('echo-form').addEventListener('submit', (event) => {
  event.preventDefault();
  sendDocument('echo', { text: $('echo-text').value });
});
$('slow').addEventListener('click', () => sendDocument('slow', { delay_ms: 2000 }));
$('fail').addEventListener('click', () => sendDocument('fail', {}));
$('file').addEventListener('change', () => chooseFile($('file').files[0] ?? null));
$('make-file').addEventListener('click', () => chooseFile(testFile()));
$('send-file').addEventListener('click', sendFile);
for (const button of document.querySelectorAll('#reports button')) {
  button.addEventListener('click', () => showReport(button));
}
window.addEventListener('pagehide', () => velk.stop());

checkBackends();
