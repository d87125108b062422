// The operator's console: plain script over the management API of this host.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const REFRESH_MS = 2000;
  let refreshTimer = null;
  let refreshing = false;
  let identity = '';

  // An error as the API worded it.
  class ApiError extends Error {
    constructor(text, sessionEnded) {
      super(text);
      this.sessionEnded = !!sessionEnded;
    }
  }

  // Field names go as the API expects them on the wire (already encoded);
  // values are encoded here.
  function formBody(fields) {
    return fields.map(([name, value]) => name + '=' + encodeURIComponent(value)).join('&');
  }

  async function answerOf(reply) {
    const text = await reply.text();
    const type = reply.headers.get('Content-Type') || '';
    if (!type.startsWith('application/json')) {
      throw new ApiError(text || reply.status + ' ' + reply.statusText);
    }
    const value = JSON.parse(text);
    if (value === null || typeof value !== 'object' || !('code' in value) || !('success' in value)) {
      return value;  // "/stat.json" is not an envelope
    }
    if (value.code === 401 && value.response === 'Unauthorized') {
      throw new ApiError('Unauthorized', true);
    }
    if (!value.success) {
      throw new ApiError(typeof value.response === 'string' ? value.response : JSON.stringify(value.response));
    }
    return value.response;
  }

  async function apiGet(mode, fields) {
    const query = formBody([['mode', mode]].concat(Object.entries(fields || {})));
    return answerOf(await fetch('/?' + query, {cache: 'no-store'}));
  }

  async function apiPost(fields) {
    return answerOf(await fetch('/', {
      method: 'POST',
      headers: {'Content-Type': 'application/x-www-form-urlencoded'},
      body: formBody(fields),
    }));
  }

  function showMessage(text) {
    const message = $('message');
    message.textContent = text || '';
    message.hidden = !text;
  }

  // Runs an action; an API error is shown as worded, an ended session leads back to the log-in.
  async function attempt(action) {
    try {
      showMessage('');
      return await action();
    } catch (error) {
      if (error instanceof ApiError && error.sessionEnded) {
        showLogin('');
      } else {
        showMessage(error.message);
      }
      return undefined;
    }
  }

  function cell(row, text, className) {
    const td = row.insertCell();
    td.textContent = text;
    if (className) {
      td.className = className;
    }
    return td;
  }

  function bytes(value) {
    if (!value) {
      return '0';
    }
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    let i = 0;
    while (value >= 1024 && i < units.length - 1) {
      value /= 1024;
      i++;
    }
    return (i === 0 ? value : value.toFixed(1)) + ' ' + units[i];
  }

  function duration(seconds) {
    const d = Math.floor(seconds / 86400);
    const h = Math.floor((seconds % 86400) / 3600);
    const m = Math.floor((seconds % 3600) / 60);
    const s = seconds % 60;
    return (d ? d + 'd ' : '') + (d || h ? h + 'h ' : '') + (d || h || m ? m + 'm ' : '') + s + 's';
  }

  function lastEndText(end) {
    if (!end) {
      return '';
    }
    const what = end.signal !== null ? end.signal : 'status ' + end.exit_status;
    const when = new Date(end.time * 1000).toLocaleString();
    return what + (end.text ? ' (' + end.text + ')' : '') + ' at ' + when + (end.restarted ? ', restarted' : '');
  }

  function renderInstances(instances) {
    const body = $('instances').tBodies[0];
    body.replaceChildren();
    for (const instance of instances) {
      const row = body.insertRow();
      row.dataset.name = instance.velk_name_id;
      cell(row, instance.velk_name_id, 'name');
      cell(row, instance.state, 'state state-' + instance.state);
      cell(row, instance.pid > 0 ? String(instance.pid) : '', 'pid');
      cell(row, instance.pid > 0 ? duration(instance.uptime) : '', 'uptime');
      cell(row, String(instance.restarts), 'restarts');
      cell(row, lastEndText(instance.last_end), 'last-end');
      cell(row, instance.gpu, 'gpu');
      cell(row, instance.pid > 0 ? bytes(instance.resident_memory) : '', 'memory');
      cell(row, '', 'stream');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'restart';
      button.dataset.name = instance.velk_name_id;
      button.textContent = 'Restart';
      button.addEventListener('click', () => restartInstance(instance.velk_name_id));
      const actions = row.insertCell();
      actions.appendChild(button);
      const logButton = document.createElement('button');
      logButton.type = 'button';
      logButton.className = 'log';
      logButton.dataset.name = instance.velk_name_id;
      logButton.textContent = 'Log';
      logButton.addEventListener('click', () => showLog(instance.velk_name_id));
      actions.appendChild(logButton);
    }
  }

  // The instance's own log files, as text only: nothing in a log line is markup.
  let logName = null;

  async function showLog(name) {
    logName = name;
    $('log-name').textContent = name;
    $('log-view').hidden = false;
    await loadLog();
    $('log-view').scrollIntoView();
  }

  async function loadLog() {
    const files = $('log-files');
    files.replaceChildren();
    $('log-message').textContent = '';
    $('log-message').className = '';
    let answer;
    try {
      answer = await apiGet('getLog', {velkName: logName, lines: $('log-lines').value});
    } catch (error) {
      if (error instanceof ApiError && error.sessionEnded) {
        showLogin('');
        return;
      }
      $('log-message').textContent = error.message;
      $('log-message').className = 'error';
      return;
    }
    for (const [key, title] of [['log_file', 'Log file '], ['error_file', 'Error file ']]) {
      const file = answer[key];
      if (!file) {
        continue;
      }
      const heading = document.createElement('h3');
      heading.textContent = title + file.path;
      files.appendChild(heading);
      if (file.error) {
        const problem = document.createElement('p');
        problem.className = 'error';
        problem.textContent = 'Cannot be read: ' + file.error;
        files.appendChild(problem);
        continue;
      }
      const text = document.createElement('pre');
      text.className = key.replace('_', '-');
      text.textContent = (file.truncated ? '[earlier lines not shown]\n' : '') + file.lines.join('\n');
      files.appendChild(text);
    }
  }

  // What a transcoder reports of its stream: each input's state, each output's rate and bitrate.
  function streamText(stats) {
    if (stats === null || typeof stats !== 'object') {
      return '';
    }
    const parts = (stats.inputs || []).map((input) => 'input ' + input.state);
    for (const output of stats.outputs || []) {
      parts.push(output.id + ' ' + Number(output.fps || 0).toFixed(1) + ' fps ' +
                 Math.round(Number(output.bitrate || 0) / 1000) + ' kbit/s');
    }
    return parts.join(', ');
  }

  function renderStreams(instances) {
    for (const instance of instances || []) {
      for (const row of $('instances').tBodies[0].rows) {
        if (row.dataset.name === instance.velk_name_id) {
          row.querySelector('td.stream').textContent = streamText(instance.velk_stats);
        }
      }
    }
  }

  function renderStatistics(document_) {
    renderStreams(document_.instances);
    const platform = document_.platform || {};
    $('host').textContent = 'CPU ' + Number(platform.cpu_usage || 0).toFixed(1) + ' % (average ' +
        Number(platform.cpu_usage_average || 0).toFixed(1) + ' %), free memory ' + bytes(platform.free_memory) +
        ', up ' + duration(platform.uptime || 0);
    const body = $('gpus').tBodies[0];
    body.replaceChildren();
    for (const gpu of document_.hardware || []) {
      const row = body.insertRow();
      cell(row, gpu.name);
      cell(row, gpu.pciid);
      cell(row, gpu.cuda + ' %');
      cell(row, gpu.nvenc + ' %');
      cell(row, gpu.nvdec + ' %');
      cell(row, bytes(gpu.mem.used));
      cell(row, bytes(gpu.mem.total));
    }
  }

  async function refresh() {
    if (refreshing) {
      return;
    }
    refreshing = true;
    try {
      renderInstances(await apiGet('status'));
      renderStatistics(await answerOf(await fetch('/stat.json', {cache: 'no-store'})));
    } catch (error) {
      if (error instanceof ApiError && error.sessionEnded) {
        showLogin('');
      } else {
        showMessage(error.message);
      }
    } finally {
      refreshing = false;
    }
  }

  async function restartInstance(name) {
    await attempt(async () => {
      await apiPost([['mode', 'restart'], ['velkName', name]]);
      await refresh();
    });
  }

  // The edited list, checked before it is sent; throws with the reason.
  function parsedConfiguration() {
    let value;
    try {
      value = JSON.parse($('config-text').value);
    } catch (error) {
      throw new Error('The list is not valid JSON: ' + error.message);
    }
    if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
      return value;  // one instance given as its transcoder configuration
    }
    if (!Array.isArray(value)) {
      throw new Error('The list must be a JSON array of instances (or one configuration object).');
    }
    const names = new Set();
    value.forEach((instance, index) => {
      const where = 'Instance ' + (index + 1);
      if (instance === null || typeof instance !== 'object' || Array.isArray(instance)) {
        throw new Error(where + ' is not an object.');
      }
      if (typeof instance.velk_name_id !== 'string' || instance.velk_name_id === '') {
        throw new Error(where + ' needs a "velk_name_id" text.');
      }
      if (names.has(instance.velk_name_id)) {
        throw new Error(where + ' repeats the name "' + instance.velk_name_id + '".');
      }
      names.add(instance.velk_name_id);
      if (instance.velk_config === null || typeof instance.velk_config !== 'object' ||
          Array.isArray(instance.velk_config)) {
        throw new Error(where + ' ("' + instance.velk_name_id + '") needs a "velk_config" object.');
      }
    });
    return value;
  }

  function setConfigMessage(text, isError) {
    $('config-message').textContent = text;
    $('config-message').className = isError ? 'error' : '';
  }

  async function loadConfiguration() {
    await attempt(async () => {
      const document_ = await apiGet('load');
      $('config-text').value = document_ === '' ? '[]' : JSON.stringify(document_, null, 2);
      setConfigMessage('', false);
    });
  }

  function validateConfiguration() {
    try {
      const value = parsedConfiguration();
      setConfigMessage(Array.isArray(value) ? 'The list is valid: ' + value.length + ' instance(s).' :
                                              'The configuration is valid.', false);
      return value;
    } catch (error) {
      setConfigMessage(error.message, true);
      return undefined;
    }
  }

  async function saveConfiguration() {
    const value = validateConfiguration();
    if (value === undefined) {
      return;
    }
    await attempt(async () => {
      const answer = await apiPost([['mode', 'save'], ['data', JSON.stringify({config: value, identity: identity})]]);
      setConfigMessage(answer.velk ? 'Saved; applying.' : 'Saved, but the list was not applied.', !answer.velk);
      // Waits for the apply to finish, then shows what each instance got.
      $('launch-status').textContent = JSON.stringify(await apiGet('launchStatus'), null, 2);
      await refresh();
    });
  }

  async function loadUsers() {
    await attempt(async () => renderUsers(await apiGet('getUsers')));
  }

  function renderUsers(users) {
    const body = $('users').tBodies[0];
    body.replaceChildren();
    for (const user of users) {
      const row = body.insertRow();
      cell(row, String(user.id));
      cell(row, user.login);
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Remove';
      button.addEventListener('click', () => attempt(async () => {
        if (!await apiPost([['mode', 'removeUser'], ['data%5Bid%5D', String(user.id)]])) {
          showMessage('The account "' + user.login + '" was not removed (the last account always stays).');
        }
        renderUsers(await apiGet('getUsers'));
      }));
      row.insertCell().appendChild(button);
    }
  }

  async function saveUser(event) {
    event.preventDefault();
    const login = $('user-login').value;
    const password = $('user-password').value;
    await attempt(async () => {
      const users = await apiGet('getUsers');
      const existing = users.find((user) => user.login === login);
      const fields = [['mode', 'setUser'], ['data%5Blogin%5D', login], ['data%5Bpassword%5D', password]];
      if (existing) {
        fields.push(['data%5Bid%5D', String(existing.id)]);
      }
      renderUsers(await apiPost(fields));
      $('user-password').value = '';
    });
  }

  async function reboot() {
    if ($('reboot-confirm').value !== 'reboot') {
      return;
    }
    await attempt(async () => {
      showMessage(await apiPost([['mode', 'reboot']]));
      $('reboot-confirm').value = '';
      $('reboot-button').disabled = true;
    });
  }

  function stopRefresh() {
    if (refreshTimer !== null) {
      clearInterval(refreshTimer);
      refreshTimer = null;
    }
  }

  function showLogin(text) {
    stopRefresh();
    $('main-view').hidden = true;
    $('logout-button').hidden = true;
    $('identity').textContent = '';
    $('login-view').hidden = false;
    $('login-message').textContent = text;
    $('login-password').value = '';
  }

  async function showMain() {
    $('login-view').hidden = true;
    $('main-view').hidden = false;
    $('logout-button').hidden = false;
    identity = await attempt(() => apiGet('getIdentity')) || '';
    $('identity').textContent = identity;
    await refresh();
    refreshTimer = setInterval(refresh, REFRESH_MS);
    await loadConfiguration();
    await loadUsers();
  }

  async function logIn(event) {
    event.preventDefault();
    $('login-message').textContent = '';
    try {
      await apiPost([['data%5Buser%5D', $('login-user').value], ['data%5Bpassword%5D', $('login-password').value]]);
    } catch (error) {
      $('login-message').textContent = error.message;
      $('login-password').value = '';
      return;
    }
    showMessage('');
    await showMain();
  }

  async function logOut() {
    await attempt(() => apiGet('logout'));
    document.cookie = 'token=; expires=Thu, 01 Jan 1970 00:00:01 GMT; path=/';
    showLogin('');
  }

  document.addEventListener('DOMContentLoaded', async () => {
    $('login-form').addEventListener('submit', logIn);
    $('logout-button').addEventListener('click', logOut);
    $('config-reload').addEventListener('click', loadConfiguration);
    $('config-validate').addEventListener('click', validateConfiguration);
    $('config-save').addEventListener('click', saveConfiguration);
    $('user-form').addEventListener('submit', saveUser);
    $('reboot-confirm').addEventListener('input', () => {
      $('reboot-button').disabled = $('reboot-confirm').value !== 'reboot';
    });
    $('reboot-button').addEventListener('click', reboot);
    $('log-refresh').addEventListener('click', loadLog);
    $('log-close').addEventListener('click', () => {
      $('log-view').hidden = true;
      logName = null;
    });
    // A session from an earlier visit is used when it is still valid.
    try {
      await apiGet('getVersion');
    } catch (error) {
      showLogin('');
      return;
    }
    await showMain();
  });
})();
