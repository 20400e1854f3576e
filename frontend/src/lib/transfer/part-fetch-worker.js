// The worker that makes a lane's part requests for the page (part-fetch.js).
import { servePartRequests } from './part-fetch.js'

servePartRequests(self)
