// The page's service worker: each of its jobs is a concern of its own
// (lib/service-worker/). Registered by the page on secure origins only
// (lib/service-worker/page-link.js); the page works without it.
import { serveConcerns } from './lib/service-worker/concerns.js'
import { SharedItems } from './lib/service-worker/shared-items.js'
import { StreamedDownloads } from './lib/service-worker/streamed-downloads.js'

serveConcerns(self, [new StreamedDownloads({ clients: self.clients }), new SharedItems({ origin: self.location.origin })])
